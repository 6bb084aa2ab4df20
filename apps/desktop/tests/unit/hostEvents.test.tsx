import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { safeListen, useHostEvent } from "../../src/hostEvents";
import { FakeHost, settle } from "./fakeHost";

// Two subscriptions whose handlers read the render's prop.
function Listener({ label, seen }: { label: string; seen: string[] }) {
  useHostEvent<string>("first", (payload) => seen.push(`${label} first ${payload}`));
  useHostEvent<string>("second", (payload) => seen.push(`${label} second ${payload}`));
  return null;
}

const unlistened = (host: FakeHost) =>
  host.calls.filter((call) => call.cmd === "plugin:event|unlisten").map((call) => call.args.event);

describe("useHostEvent", () => {
  it("subscribes in call order and hands each payload to the latest render's handler", async () => {
    const host = new FakeHost().install();
    const seen: string[] = [];
    const view = render(<Listener label="one" seen={seen} />);
    await settle();
    expect(host.listened()).toEqual(["first", "second"]);
    view.rerender(<Listener label="two" seen={seen} />);
    await host.emit("second", "a");
    await host.emit("first", "b");
    expect(seen).toEqual(["two second a", "two first b"]);
    // A render subscribes nothing again.
    expect(host.calls.filter((call) => call.cmd === "plugin:event|listen")).toHaveLength(2);
  });

  it.each([
    ["after the registrations completed", true],
    ["before the registrations completed", false],
  ])("unmounted %s, ends each subscription exactly once", async (_when, settled) => {
    const host = new FakeHost().install();
    const view = render(<Listener label="one" seen={[]} />);
    if (settled) await settle();
    view.unmount();
    await settle();
    expect(unlistened(host)).toEqual(["first", "second"]);
    expect(host.listened()).toEqual([]);
    expect(host.liveCallbacks()).toBe(0);
  });

  it("without a host, and when the host refuses, mounts and unmounts quietly with nothing left subscribed", async () => {
    const alone = render(<Listener label="one" seen={[]} />);
    await settle();
    alone.unmount();
    await settle();
    const host = new FakeHost().install();
    (globalThis as Record<string, any>).__TARNEL_INTERNALS__.transformCallback = () => {
      throw new Error("boom");
    };
    const refused = render(<Listener label="one" seen={[]} />);
    await settle();
    refused.unmount();
    await settle();
    expect(host.calls).toEqual([]);
  });
});

describe("safeListen", () => {
  it("answers a no-op without a host, and when the host refuses", async () => {
    const unlisten = await safeListen("recording-started", () => {});
    await expect(unlisten()).resolves.toBeUndefined();
    const host = new FakeHost().install();
    (globalThis as Record<string, any>).__TARNEL_INTERNALS__.transformCallback = () => {
      throw new Error("boom");
    };
    await expect(safeListen("recording-started", () => {})).resolves.toBeTypeOf("function");
    expect(host.listened()).toEqual([]);
  });
});
