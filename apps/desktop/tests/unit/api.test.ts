import { afterEach, describe, expect, it } from "vitest";
import { desktop, invoke, isHost, listen, meeting, type CaptureOptions, type MeetingOptions } from "../../src/api";
import { FakeHost, fail, removeHost } from "./fakeHost";

const captureOptions: CaptureOptions = {
  title: "Demo",
  videoSourceId: "monitor:0:0:0:1920:1080",
  systemAudio: true,
  width: 1920,
  height: 1080,
  frameRate: 30,
  quality: 23,
  cursor: true,
};
const bareMeeting: MeetingOptions = {
  title: "T",
  mode: "audio",
  microphoneId: undefined,
  systemAudio: false,
  videoSourceId: undefined,
  watchWindow: undefined,
};

afterEach(removeHost);

describe("command wrappers", () => {
  it.each([
    ["desktop.capabilities", () => desktop.capabilities(), "capture_capabilities", "{}"],
    ["desktop.projects", () => desktop.projects(), "list_projects", "{}"],
    [
      "desktop.start",
      () => desktop.start(captureOptions),
      "start_recording",
      `{"options":{"title":"Demo","videoSourceId":"monitor:0:0:0:1920:1080","systemAudio":true,"width":1920,"height":1080,"frameRate":30,"quality":23,"cursor":true}}`,
    ],
    ["desktop.pause", () => desktop.pause(), "pause_recording", "{}"],
    ["desktop.resume", () => desktop.resume(), "resume_recording", "{}"],
    ["desktop.stop", () => desktop.stop(), "stop_recording", "{}"],
    ["desktop.remove", () => desktop.remove("p-1"), "delete_project", `{"projectId":"p-1"}`],
    ["desktop.reveal", () => desktop.reveal("p-1"), "reveal_project", `{"projectId":"p-1"}`],
    ["desktop.installUpdate", () => desktop.installUpdate(), "install_update", "{}"],
    ["meeting.pair", () => meeting.pair(" abcd efgh "), "meeting_pair", `{"code":" abcd efgh "}`],
    ["meeting.device", () => meeting.device(), "meeting_device", "{}"],
    ["meeting.unpair", () => meeting.unpair(), "meeting_unpair", "{}"],
    [
      "meeting.start without optional fields",
      () => meeting.start(bareMeeting),
      "meeting_start",
      `{"options":{"title":"T","mode":"audio","systemAudio":false}}`,
    ],
    ["meeting.keep", () => meeting.keep(), "meeting_signal", `{"action":"keep"}`],
    ["meeting.stop", () => meeting.stop(), "meeting_signal", `{"action":"stop"}`],
    ["meeting.recording", () => meeting.recording(), "meeting_recording", "{}"],
    ["meeting.pendingLink", () => meeting.pendingLink(), "meeting_pending_link", "{}"],
    ["meeting.audioDevices", () => meeting.audioDevices(), "meeting_audio_devices", "{}"],
  ])("%s sends %s with %s", async (_name, call, cmd, json) => {
    const host = new FakeHost().install().on(cmd, null);
    await call();
    expect(host.calls.map((c) => [c.cmd, c.json])).toEqual([[cmd, json]]);
  });

  it("passes results through unchanged, extra back-end fields included", async () => {
    const project = {
      id: "p-1",
      title: "Demo",
      status: "READY",
      mediaPath: "/x/source.mp4",
      durationMs: 1200,
      createdAt: "2025-01-01T00:00:00Z",
      updatedAt: "2025-01-01T00:00:01Z",
      completionKey: null,
      failure: null,
    };
    new FakeHost()
      .install()
      .on("list_projects", [project])
      .on("meeting_start", "meet-9")
      .on("meeting_device", null)
      .on("meeting_pending_link", null);
    expect(await desktop.projects()).toEqual([project]);
    expect(await meeting.start(bareMeeting)).toBe("meet-9");
    expect(await meeting.device()).toBeNull();
    expect(await meeting.pendingLink()).toBeNull();
  });

  it("rejects with the back end's sentence as a plain string", async () => {
    new FakeHost().install().on("meeting_start", fail("A meeting is already being recorded."));
    await expect(meeting.start(bareMeeting)).rejects.toBe("A meeting is already being recorded.");
  });
});

describe("without a host", () => {
  it("answers false to the host check", () => {
    expect(isHost()).toBe(false);
  });

  it.each([
    ["desktop.capabilities", () => desktop.capabilities()],
    ["invoke", () => invoke("list_projects")],
    ["listen", () => listen("meeting-event", () => {})],
  ])("%s rejects with a TypeError instead of throwing", async (_name, call) => {
    let promise: Promise<unknown> | undefined;
    expect(() => {
      promise = call();
    }).not.toThrow();
    await expect(promise).rejects.toBeInstanceOf(TypeError);
  });

  it("does not take a flag that is merely truthy for the host", () => {
    (globalThis as Record<string, unknown>).__TARNEL_HOST__ = "yes";
    expect(isHost()).toBe(false);
  });
});

describe("listen", () => {
  it("subscribes for every target with the registered callback, and hands over only the record", async () => {
    const host = new FakeHost().install();
    const seen: unknown[] = [];
    await listen("meeting-event", (record) => seen.push(record.payload));
    const [call] = host.calls;
    expect(call.cmd).toBe("plugin:event|listen");
    expect(call.args).toEqual({ event: "meeting-event", target: { kind: "Any" }, handler: expect.any(Number) });
    await host.emit("meeting-event", { kind: "finalized", meeting_id: "m" });
    expect(seen).toEqual([{ kind: "finalized", meeting_id: "m" }]);
  });

  it("unsubscribes by removing the local callback first, then telling the host the event id", async () => {
    const host = new FakeHost().install();
    const internals = (globalThis as Record<string, any>).__TARNEL_INTERNALS__;
    const original = internals.invoke;
    let eventId: unknown;
    internals.invoke = async (cmd: string, args: Record<string, unknown>) => {
      const answer = await original(cmd, args);
      if (cmd === "plugin:event|listen") eventId = answer;
      return answer;
    };
    const unlisten = await listen("update-available", () => {});
    expect(host.liveCallbacks()).toBe(1);
    const pending = unlisten();
    expect(host.liveCallbacks()).toBe(0);
    await pending;
    const last = host.calls[host.calls.length - 1];
    expect(last.cmd).toBe("plugin:event|unlisten");
    expect(last.json).toBe(JSON.stringify({ event: "update-available", eventId }));
    expect(typeof eventId).toBe("number");
    expect(host.listened()).toEqual([]);
  });

  it("drops the local callback when the host refuses the subscription", async () => {
    const host = new FakeHost().install();
    const internals = (globalThis as Record<string, any>).__TARNEL_INTERNALS__;
    const original = internals.invoke;
    internals.invoke = (cmd: string, args: Record<string, unknown>) =>
      cmd === "plugin:event|listen" ? Promise.reject("event.listen not allowed") : original(cmd, args);
    await expect(listen("meeting-event", () => {})).rejects.toBe("event.listen not allowed");
    expect(host.liveCallbacks()).toBe(0);
  });
});
