import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openPage } from "./harness";

let browser: Browser;
let close: () => Promise<void>;

beforeAll(async () => {
  ({ browser, close } = await launch());
});

afterAll(async () => {
  await close?.();
});

describe("the page's first commands", () => {
  it("go out in mount order: the meeting panel's and its two subscriptions, then the sources and recordings, then the five subscriptions", async () => {
    const answers = {
      capture_capabilities: { platform: "linux", permissionGuidance: [], sources: [] },
      list_projects: [],
      meeting_device: null,
      meeting_recording: null,
      meeting_pending_link: null,
      meeting_audio_devices: { microphones: [], systemAudioAvailable: false, platform: "linux" },
    };
    const loaded = await openPage(browser, { width: 1000, stub: { host: true, answers } });
    try {
      const calls = await loaded.page.evaluate(() =>
        (window as unknown as { __stub: { calls: { cmd: string; args: Record<string, unknown> }[] } }).__stub.calls
          .slice(0, 13)
          .map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd)),
      );
      expect(calls).toEqual([
        "meeting_device",
        "meeting_recording",
        "meeting_audio_devices",
        "meeting_pending_link",
        "listen note-taker-request",
        "listen meeting-event",
        "capture_capabilities",
        "list_projects",
        "listen recording-started",
        "listen recording-stopped",
        "listen update-available",
        "listen shortcut-record",
        "listen shortcut-pause",
      ]);
    } finally {
      await loaded.context.close();
    }
  });
});
