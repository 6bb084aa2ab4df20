import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import MeetingPanel, { destination, stopSentence, warningText } from "../../src/MeetingPanel";
import type { CaptureSource, PairInfo } from "../../src/api";
import { FakeHost, fail, settle } from "./fakeHost";

const pairing: PairInfo = {
  serverUrl: "https://meetings.example",
  pairingKind: "client_intake",
  clientName: "Ada Lovelace",
  expiresAt: "2030-01-01T00:00:00Z",
};
const sources: CaptureSource[] = [
  { id: "window:1:0:0:800:600", name: "Zoom", kind: "WINDOW" },
  { id: "monitor:1:0:0:1920:1080", name: "Screen 1", kind: "MONITOR" },
  { id: "monitor:2:1920:0:1920:1080", name: "Screen 2", kind: "MONITOR" },
];
const mics = { microphones: [{ id: "mic-a", name: "Headset" }, { id: "mic-b", name: "Desk" }], systemAudioAvailable: true, platform: "linux" };

// The host is taken so that every test shows which fake it mounts against.
async function mount(_host: FakeHost, props: { sources?: CaptureSource[] } = {}) {
  const user = userEvent.setup();
  const view = render(<MeetingPanel sources={props.sources ?? sources} />);
  await settle();
  return { user, ...view };
}

const button = (name: string) => screen.getByRole("button", { name });
const status = () => screen.queryByRole("status")?.textContent ?? null;

describe("pure helpers", () => {
  it.each([
    [null, "this client"],
    [{ ...pairing, pairingKind: "internal_team", clientName: "Ada" }, "an internal team meeting"],
    [pairing, "Ada Lovelace"],
    [{ ...pairing, clientName: "" }, "this client"],
    [{ ...pairing, clientName: null }, "this client"],
    [{ ...pairing, clientName: undefined }, "this client"],
  ] as const)("destination of %j is %s", (device, text) => {
    expect(destination(device as PairInfo | null)).toBe(text);
  });

  it.each([
    ["inactivity", 150_000, "No one has spoken for a while. Tarnel stops in about 3 min."],
    ["inactivity", 29_000, "No one has spoken for a while. Tarnel stops in about 1 min."],
    ["hard_limit", 89_999, "Tarnel reaches its maximum length in about 1 min."],
    ["hard_limit", 90_000, "Tarnel reaches its maximum length in about 2 min."],
    ["signal", 0, "The meeting seems to have ended. Tarnel stops in about 1 min."],
    ["something_new", 600_000, "The meeting seems to have ended. Tarnel stops in about 10 min."],
  ])("warning %s after %d ms", (reason, ms, text) => {
    expect(warningText(reason, ms)).toBe(text);
  });

  it.each([
    ["user_stopped", "You stopped the recording."],
    ["meeting_ended", "The meeting ended."],
    ["window_closed", "The meeting window closed."],
    ["device_lost", "The audio device stopped."],
    ["prolonged_inactivity", "No one spoke for a long time."],
    ["hard_limit", "The maximum length was reached."],
    ["tab_closed", "Recording stopped."],
    ["interrupted", "Recording stopped."],
    ["toString", "Recording stopped."],
  ])("stop reason %s reads %s", (reason, text) => {
    expect(stopSentence(reason)).toBe(text);
  });
});

describe("mount", () => {
  it("shows the pairing view at once and asks the back end for what it missed, then listens", async () => {
    const host = new FakeHost().install();
    for (const cmd of ["meeting_device", "meeting_recording", "meeting_audio_devices", "meeting_pending_link"]) host.hold(cmd);
    render(<MeetingPanel sources={[]} />);
    expect(screen.getByText("Your meeting assistant")).toBeTruthy();
    expect(screen.getByLabelText("Pairing code").getAttribute("placeholder")).toBe("XXXX-XXXX");
    expect((button("Connect") as HTMLButtonElement).disabled).toBe(false);
    expect(status()).toBeNull();
    await settle();
    expect(host.commands().map((c) => c.cmd)).toEqual([
      "meeting_device",
      "meeting_recording",
      "meeting_audio_devices",
      "meeting_pending_link",
    ]);
    expect(host.listened()).toEqual(["note-taker-request", "meeting-event"]);
  });

  it("without a host disables Connect and calls nothing", async () => {
    const view = render(<MeetingPanel sources={sources} />);
    await settle();
    expect((button("Connect") as HTMLButtonElement).disabled).toBe(true);
    view.unmount();
  });

  it("ends both subscriptions on unmount", async () => {
    const host = new FakeHost().install();
    const { unmount } = await mount(host);
    unmount();
    await settle();
    expect(host.listened()).toEqual([]);
    expect(host.liveCallbacks()).toBe(0);
  });

  it("unmounted before the host registered its subscriptions, ends each exactly once", async () => {
    const host = new FakeHost().install();
    const { unmount } = render(<MeetingPanel sources={sources} />);
    unmount();
    await settle();
    const unlistened = host.calls.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args.event);
    expect(unlistened).toEqual(["note-taker-request", "meeting-event"]);
    expect(host.listened()).toEqual([]);
    expect(host.liveCallbacks()).toBe(0);
  });

  it("shows a running meeting, with the pairing view above it when no pairing is left", async () => {
    const host = new FakeHost().install().on("meeting_recording", "meet-1");
    const { container } = await mount(host);
    const bodies = container.querySelectorAll(".meeting-body");
    expect(bodies).toHaveLength(2);
    expect(bodies[0].querySelector("input[aria-label='Pairing code']")).toBeTruthy();
    expect(bodies[1].textContent).toContain(
      "● Recording for this client. Tarnel stops by itself when the meeting ends or after a long silence, with a warning first.",
    );
  });

  it("reports only a failed device listing, and then offers no microphone list", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_device", pairing)
      .on("meeting_audio_devices", fail("no pulse"))
      .on("meeting_recording", fail("poisoned lock: another task failed inside"))
      .on("meeting_pending_link", fail("x"));
    await mount(host);
    expect(status()).toBe("Audio devices could not be loaded. Check your system audio permissions and reopen Tarnel.");
    expect(screen.queryByLabelText("Microphone")).toBeNull();
    const sound = screen.getByLabelText("Include other people's audio (computer sound)") as HTMLInputElement;
    expect(sound.checked).toBe(true);
    expect(sound.disabled).toBe(false);
  });

  it.each([
    ["macos", "Recording the computer's sound is not available on this Mac yet, so only your microphone is recorded."],
    ["linux", "Recording the computer's sound is not available here, so only your microphone is recorded."],
    ["windows", "Recording the computer's sound is not available here, so only your microphone is recorded."],
  ])("without computer sound on %s it unchecks, disables and explains", async (platform, note) => {
    const host = new FakeHost()
      .install()
      .on("meeting_device", pairing)
      .on("meeting_audio_devices", { microphones: [], systemAudioAvailable: false, platform });
    await mount(host);
    const sound = screen.getByLabelText("Include other people's audio (computer sound)") as HTMLInputElement;
    expect(sound.checked).toBe(false);
    expect(sound.disabled).toBe(true);
    expect(screen.getByText(note).className).toBe("card-subtitle");
    expect(screen.queryByLabelText("Microphone")).toBeNull();
  });
});

describe("pairing by code", () => {
  it("sends the code exactly as typed and shows the setup view", async () => {
    const host = new FakeHost().install().on("meeting_pair", pairing);
    const { user } = await mount(host);
    await user.type(screen.getByLabelText("Pairing code"), " abcd-efgh ");
    await user.click(button("Connect"));
    await settle();
    expect(host.commands("meeting_pair").map((c) => c.json)).toEqual([`{"code":" abcd-efgh "}`]);
    expect(screen.getByText("Recording destination")).toBeTruthy();
    expect(screen.getByText("Ada Lovelace").tagName).toBe("STRONG");
  });

  it("shows the back end's sentence and stays on the pairing view", async () => {
    const host = new FakeHost().install().on("meeting_pair", fail("The pairing code is invalid or has expired."));
    const { user } = await mount(host);
    await user.click(button("Connect"));
    await settle();
    expect(host.commands("meeting_pair")[0].json).toBe(`{"code":""}`);
    expect(status()).toBe("The pairing code is invalid or has expired.");
    expect(screen.getByLabelText("Pairing code")).toBeTruthy();
  });

  it("Disconnect unpairs directly and brings back the code as it was left", async () => {
    const host = new FakeHost().install().on("meeting_pair", pairing).on("meeting_unpair", null);
    const { user } = await mount(host);
    await user.type(screen.getByLabelText("Pairing code"), "WXYZ-1234");
    await user.click(button("Connect"));
    await settle();
    await user.click(button("Disconnect"));
    await settle();
    expect((screen.getByLabelText("Pairing code") as HTMLInputElement).value).toBe("WXYZ-1234");
  });

  it("a failed Disconnect changes nothing and shows nothing", async () => {
    const host = new FakeHost().install().on("meeting_device", pairing).on("meeting_unpair", fail("io"));
    const { user } = await mount(host);
    await user.click(button("Disconnect"));
    await settle();
    expect(screen.getByText("Recording destination")).toBeTruthy();
    expect(status()).toBeNull();
  });
});

describe("start from the form", () => {
  type Step = (user: ReturnType<typeof userEvent.setup>) => Promise<void>;
  const video: Step = (user) => user.click(screen.getByLabelText("Video and notes"));
  it.each<[string, CaptureSource[], typeof mics | undefined, Step[], Record<string, unknown>]>([
    ["audio, defaults", sources, undefined, [], { title: "Meeting notes", mode: "audio", systemAudio: true }],
    [
      "audio with microphones: the first one, then the chosen one",
      sources,
      mics,
      [(user) => user.selectOptions(screen.getByLabelText("Microphone"), "mic-b")],
      { title: "Meeting notes", mode: "audio", microphoneId: "mic-b", systemAudio: true },
    ],
    ["video with no chosen screen: the first monitor", sources, undefined, [video], { title: "Meeting notes", mode: "video", systemAudio: true, videoSourceId: "monitor:1:0:0:1920:1080" }],
    [
      "video with a chosen screen",
      sources,
      undefined,
      [video, (user) => user.selectOptions(screen.getByLabelText("Screen"), "monitor:2:1920:0:1920:1080")],
      { title: "Meeting notes", mode: "video", systemAudio: true, videoSourceId: "monitor:2:1920:0:1920:1080" },
    ],
    ["video with no screen at all", [sources[0]], undefined, [video], { title: "Meeting notes", mode: "video", systemAudio: true }],
    [
      "untrimmed title, window to watch, no computer sound",
      sources,
      undefined,
      [
        async (user) => {
          await user.clear(screen.getByLabelText("Meeting title"));
          await user.type(screen.getByLabelText("Meeting title"), "  Board  ");
        },
        (user) => user.type(screen.getByLabelText("Meeting window to watch"), "Zoom Meeting"),
        (user) => user.click(screen.getByLabelText("Include other people's audio (computer sound)")),
      ],
      { title: "  Board  ", mode: "audio", systemAudio: false, watchWindow: "Zoom Meeting" },
    ],
    [
      "an empty title is sent unchanged",
      sources,
      undefined,
      [(user) => user.clear(screen.getByLabelText("Meeting title"))],
      { title: "", mode: "audio", systemAudio: true },
    ],
  ])("%s", async (_name, given, devices, steps, expected) => {
    const host = new FakeHost().install().on("meeting_device", pairing).on("meeting_start", "meet-7");
    if (devices) host.on("meeting_audio_devices", devices);
    const { user } = await mount(host, { sources: given });
    for (const step of steps) await step(user);
    await user.click(button("Start taking notes"));
    await settle();
    expect(host.commands("meeting_start").map((c) => c.json)).toEqual([JSON.stringify({ options: expected })]);
    expect(screen.getByText(/● Recording for Ada Lovelace\./)).toBeTruthy();
  });

  it("offers only monitors as screens, showing the first while none is chosen", async () => {
    const host = new FakeHost().install().on("meeting_device", pairing);
    const { user } = await mount(host);
    await user.click(screen.getByLabelText("Video and notes"));
    const select = screen.getByLabelText("Screen") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Screen 1", "Screen 2"]);
    expect(select.value).toBe("monitor:1:0:0:1920:1080");
  });

  it("while starting, both start buttons read Starting… and only busy-bound buttons are disabled", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_device", pairing)
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "audio", title: null });
    const pending = host.hold("meeting_start");
    const { user } = await mount(host);
    await user.click(screen.getAllByRole("button", { name: "Start taking notes" })[1]);
    const starting = screen.getAllByRole("button", { name: "Starting…" }) as HTMLButtonElement[];
    expect(starting).toHaveLength(2);
    expect(starting.every((b) => b.disabled)).toBe(true);
    expect((button("Not now") as HTMLButtonElement).disabled).toBe(false);
    expect((button("Disconnect") as HTMLButtonElement).disabled).toBe(false);
    pending[0].reject("Choose a microphone.");
    await settle();
    expect(status()).toBe("Choose a microphone.");
    expect(screen.getAllByRole("button", { name: "Start taking notes" })).toHaveLength(2);
  });

  it("never shows a meeting whose stop arrived before the start's answer", async () => {
    const host = new FakeHost().install().on("meeting_device", pairing);
    const pending = host.hold("meeting_start");
    const { user } = await mount(host);
    await user.click(button("Start taking notes"));
    await host.emit("meeting-event", { kind: "stopped", meeting_id: "meet-3", reason: "device_lost" });
    pending[0].resolve("meet-3");
    await settle();
    expect(screen.queryByText(/● Recording for/)).toBeNull();
    expect(status()).toBe("The audio device stopped. Uploading to Tarnel…");
  });
});

describe("note-taker request", () => {
  it.each([
    ["video", "video"],
    ["audio", "audio"],
    ["bogus", "audio"],
  ])("a %s request names %s", async (mode, word) => {
    const host = new FakeHost().install();
    const { container } = await mount(host);
    await host.emit("note-taker-request", { code: "ABCD-EFGH", mode, title: "Intake" });
    const banner = container.querySelector(".banner") as HTMLElement;
    expect(banner.querySelector("strong")?.textContent).toBe("Add note taker?");
    expect(banner.firstElementChild?.firstChild?.nextSibling?.textContent).toBe(
      " Tovani asked Tarnel to record a meeting (",
    );
    expect(banner.textContent).toBe(
      `Add note taker? Tovani asked Tarnel to record a meeting (${word} + transcript). Tell everyone in the meeting it is being recorded.Start taking notesNot now`,
    );
    // No pairing and a request on offer: the banner alone.
    expect(screen.queryByLabelText("Pairing code")).toBeNull();
  });

  it("Not now hides the banner and tells the back end nothing", async () => {
    const host = new FakeHost().install().on("meeting_pending_link", { code: "ABCD-EFGH", mode: "audio", title: null });
    const { user } = await mount(host);
    const before = host.calls.length;
    await user.click(button("Not now"));
    expect(screen.queryByText("Add note taker?")).toBeNull();
    expect(screen.getByLabelText("Pairing code")).toBeTruthy();
    expect(host.calls.length).toBe(before);
  });

  it("accepting pairs with the request's code, then starts titled Meeting notes without a watched window", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_device", { ...pairing, clientName: "Old client" })
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "video", title: "" })
      .on("meeting_pair", pairing)
      .on("meeting_start", "meet-5");
    const { user } = await mount(host);
    await user.type(screen.getByLabelText("Meeting window to watch"), "Teams");
    await user.clear(screen.getByLabelText("Meeting title"));
    await user.type(screen.getByLabelText("Meeting title"), "Typed title");
    await user.click(screen.getAllByRole("button", { name: "Start taking notes" })[0]);
    await settle();
    expect(host.commands().filter((c) => c.cmd === "meeting_pair" || c.cmd === "meeting_start").map((c) => c.json)).toEqual([
      `{"code":"ABCD-EFGH"}`,
      JSON.stringify({ options: { title: "Meeting notes", mode: "video", systemAudio: true, videoSourceId: "monitor:1:0:0:1920:1080" } }),
    ]);
    expect(screen.getByText(/● Recording for Ada Lovelace\./)).toBeTruthy();
  });

  it("uses the request's title when it has one", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "audio", title: "Intake call" })
      .on("meeting_pair", pairing)
      .on("meeting_start", "meet-6");
    const { user } = await mount(host);
    await user.click(button("Start taking notes"));
    await settle();
    expect(host.commands("meeting_start")[0].args).toEqual({ options: { title: "Intake call", mode: "audio", systemAudio: true } });
  });

  it("a failed pairing keeps the banner and shows the error, and starts nothing", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "audio", title: null })
      .on("meeting_pair", fail("The pairing code is invalid or has expired."));
    const { user } = await mount(host);
    await user.click(button("Start taking notes"));
    await settle();
    expect(screen.getByText("Add note taker?")).toBeTruthy();
    expect(status()).toBe("The pairing code is invalid or has expired.");
    expect(host.commands("meeting_start")).toHaveLength(0);
  });

  it("a failed start after pairing leaves the setup view in the request's mode with the error", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "video", title: null })
      .on("meeting_pair", pairing)
      .on("meeting_start", fail("Choose a screen to record."));
    const { user } = await mount(host, { sources: [] });
    await user.click(button("Start taking notes"));
    await settle();
    expect(screen.queryByText("Add note taker?")).toBeNull();
    expect((screen.getByLabelText("Video and notes") as HTMLInputElement).checked).toBe(true);
    expect(status()).toBe("Choose a screen to record.");
  });

  it("waits hidden while a meeting records", async () => {
    const host = new FakeHost()
      .install()
      .on("meeting_recording", "meet-1")
      .on("meeting_pending_link", { code: "ABCD-EFGH", mode: "audio", title: null });
    await mount(host);
    expect(screen.queryByText("Add note taker?")).toBeNull();
    expect(screen.queryByLabelText("Pairing code")).toBeNull();
    await host.emit("meeting-event", { kind: "stopped", meeting_id: "meet-1", reason: "user_stopped" });
    expect(screen.getByText("Add note taker?")).toBeTruthy();
  });
});

describe("the running meeting", () => {
  async function recordingPanel(host: FakeHost) {
    host.on("meeting_device", pairing).on("meeting_recording", "meet-1");
    return mount(host);
  }

  it("shows a warning, and Keep recording removes it once the back end accepted", async () => {
    const host = new FakeHost().install().on("meeting_signal", null);
    const { user } = await recordingPanel(host);
    await host.emit("meeting-event", { kind: "warning", reason: "inactivity", stops_in_ms: 150_000 });
    const banner = screen.getByText(/No one has spoken/);
    expect(banner.className).toBe("banner");
    expect(banner.textContent).toBe("No one has spoken for a while. Tarnel stops in about 3 min.Keep recording");
    await user.click(within(banner).getByRole("button", { name: "Keep recording" }));
    await settle();
    expect(host.commands("meeting_signal").map((c) => c.json)).toEqual([`{"action":"keep"}`]);
    expect(screen.queryByText(/No one has spoken/)).toBeNull();
  });

  it("keeps the warning when the keep signal fails", async () => {
    const host = new FakeHost().install().on("meeting_signal", fail("No meeting is being recorded."));
    const { user } = await recordingPanel(host);
    await host.emit("meeting-event", { kind: "warning", reason: "hard_limit", stops_in_ms: 60_000 });
    await user.click(button("Keep recording"));
    await settle();
    expect(screen.getByText(/maximum length in about 1 min/)).toBeTruthy();
    expect(status()).toBeNull();
  });

  it("Stop and upload signals stop; the view stays until the stopped event, whose text stays", async () => {
    const host = new FakeHost().install();
    const pending = host.hold("meeting_signal");
    const { user } = await recordingPanel(host);
    await user.click(button("Stop and upload"));
    expect(host.commands("meeting_signal").map((c) => c.json)).toEqual([`{"action":"stop"}`]);
    await host.emit("meeting-event", { kind: "stopped", meeting_id: "meet-1", reason: "user_stopped" });
    pending[0].resolve(null);
    await settle();
    expect(status()).toBe("You stopped the recording. Uploading to Tarnel…");
    expect(screen.getByText("Recording destination")).toBeTruthy();
  });

  it("a stop of another meeting keeps the view but replaces the status and clears the warning", async () => {
    const host = new FakeHost().install();
    await recordingPanel(host);
    await host.emit("meeting-event", { kind: "warning", reason: "signal", stops_in_ms: 120_000 });
    await host.emit("meeting-event", { kind: "stopped", meeting_id: "other", reason: "tab_closed" });
    expect(screen.getByText(/● Recording for/)).toBeTruthy();
    expect(screen.queryByText(/seems to have ended/)).toBeNull();
    expect(status()).toBe("Recording stopped. Uploading to Tarnel…");
  });

  it.each([
    [{ kind: "finalized", meeting_id: "meet-1" }, "Uploaded to Tarnel. The transcript is being made and then sent to Tovani."],
    [
      { kind: "failed", message: "server said no", reauthorize: true },
      "Upload paused: server said no. Tarnel will retry the next time it opens.",
    ],
  ])("%j shows its sentence", async (event, text) => {
    const host = new FakeHost().install();
    await mount(host);
    await host.emit("meeting-event", event);
    expect(status()).toBe(text);
    await host.emit("meeting-event", { kind: "something-else" });
    expect(status()).toBe(text);
  });

  it("a failed stop shows the sentence and keeps the view", async () => {
    const host = new FakeHost().install().on("meeting_signal", fail("No meeting is being recorded."));
    const { user } = await recordingPanel(host);
    await user.click(button("Stop and upload"));
    await settle();
    expect(status()).toBe("No meeting is being recorded.");
    expect(screen.getByText(/● Recording for/)).toBeTruthy();
  });
});
