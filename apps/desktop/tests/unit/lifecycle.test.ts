import { describe, expect, it, vi } from "vitest";
import {
  initialLifecycle,
  lifecycle,
  startFromForm,
  startFromLink,
  type Lifecycle,
  type LifecycleAction,
} from "../../src/lifecycle";
import type { MeetingOptions, NoteTakerLink, PairInfo } from "../../src/api";

const started = (id: string): LifecycleAction => ({ type: "started", id });
const stopped = (id: string): LifecycleAction => ({ type: "stopped", id });
const run = (actions: LifecycleAction[], from: Lifecycle = initialLifecycle) => actions.reduce(lifecycle, from);

describe("lifecycle", () => {
  it.each([
    ["start shows the meeting", [started("A")], "A", []],
    ["a stop of the shown meeting clears it", [started("A"), stopped("A")], null, ["A"]],
    ["a stop of another meeting keeps the shown one", [started("A"), stopped("B")], "A", ["B"]],
    ["a start replaces the shown meeting", [started("A"), started("B")], "B", []],
    ["a start after its own stop is void", [stopped("A"), started("A")], null, ["A"]],
    ["the same stop twice is kept twice", [stopped("A"), stopped("A")], null, ["A", "A"]],
  ] as const)("%s", (_name, actions, recording, ended) => {
    const state = run([...actions]);
    expect(state.recording).toBe(recording);
    expect(state.ended).toEqual(ended);
  });

  it("returns the very same record for a start that already ended", () => {
    const state = run([stopped("A")]);
    expect(lifecycle(state, started("A"))).toBe(state);
  });

  it("never changes the record it was given", () => {
    const state = run([started("A")]);
    const frozen = JSON.stringify(state);
    lifecycle(state, stopped("A"));
    lifecycle(state, started("B"));
    expect(JSON.stringify(state)).toBe(frozen);
  });

  it("remembers only the last 20 stops", () => {
    const ids = Array.from({ length: 21 }, (_, i) => `m${i}`);
    const state = run(ids.map(stopped));
    expect(state.ended).toEqual(ids.slice(1));
    expect(lifecycle(state, started("m0")).recording).toBe("m0");
    expect(lifecycle(state, started("m1")).recording).toBeNull();
  });
});

const options: MeetingOptions = { title: "Weekly", mode: "audio", systemAudio: true };
const link: NoteTakerLink = { code: "ABCD-EFGH", mode: "video", title: null };
const info: PairInfo = {
  serverUrl: "https://meetings.example",
  pairingKind: "client_intake",
  clientName: "Ada",
  expiresAt: "2030-01-01T00:00:00Z",
};

describe("startFromForm", () => {
  it("dispatches started with the answered id", async () => {
    const start = vi.fn().mockResolvedValue("meet-1");
    const dispatch = vi.fn();
    await startFromForm({ start, dispatch }, options);
    expect(start).toHaveBeenCalledWith(options);
    expect(dispatch).toHaveBeenCalledExactlyOnceWith(started("meet-1"));
  });

  it("dispatches nothing and rejects with the same reason when the start fails", async () => {
    const dispatch = vi.fn();
    const start = vi.fn().mockRejectedValue("A meeting is already being recorded.");
    await expect(startFromForm({ start, dispatch }, options)).rejects.toBe("A meeting is already being recorded.");
    expect(dispatch).not.toHaveBeenCalled();
  });
});

describe("startFromLink", () => {
  it("pairs, records the pairing, then starts and dispatches", async () => {
    const order: string[] = [];
    const pair = vi.fn(async (code: string) => (order.push(`pair ${code}`), info));
    const onPaired = vi.fn(() => void order.push("paired"));
    const start = vi.fn(async () => (order.push("start"), "meet-2"));
    const dispatch = vi.fn((action: LifecycleAction) => void order.push(`${action.type} ${action.id}`));
    await startFromLink({ pair, onPaired, start, dispatch }, link, options);
    expect(order).toEqual(["pair ABCD-EFGH", "paired", "start", "started meet-2"]);
    expect(onPaired).toHaveBeenCalledWith(info, link);
  });

  it("sends no start when the pairing fails", async () => {
    const start = vi.fn();
    const onPaired = vi.fn();
    const dispatch = vi.fn();
    const pair = vi.fn().mockRejectedValue("The pairing code is invalid or has expired.");
    await expect(startFromLink({ pair, onPaired, start, dispatch }, link, options)).rejects.toBe(
      "The pairing code is invalid or has expired.",
    );
    expect(start).not.toHaveBeenCalled();
    expect(onPaired).not.toHaveBeenCalled();
    expect(dispatch).not.toHaveBeenCalled();
  });

  it("keeps the pairing when the start fails", async () => {
    const onPaired = vi.fn();
    const dispatch = vi.fn();
    const pair = vi.fn().mockResolvedValue(info);
    const start = vi.fn().mockRejectedValue("no audio");
    await expect(startFromLink({ pair, onPaired, start, dispatch }, link, options)).rejects.toBe("no audio");
    expect(onPaired).toHaveBeenCalledTimes(1);
    expect(dispatch).not.toHaveBeenCalled();
  });
});
