import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import App from "../../src/App";
import { ROW_BATCH } from "../../src/RecordingList";
import { defaults } from "../../src/ScreenRecorder";
import type { CaptureSource, Project } from "../../src/api";
import { FakeHost, fail, settle } from "./fakeHost";

// Counts how often a recording row is built: only a row draws the trash icon.
const rowBuilds = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../src/icons", async (importOriginal) => {
  const icons = await importOriginal<typeof import("../../src/icons")>();
  const TrashIcon: typeof icons.TrashIcon = (props) => {
    rowBuilds.count++;
    return icons.TrashIcon(props);
  };
  return { ...icons, TrashIcon };
});

// Counts the meeting panel's renders: it holds many state hooks and has no part in the screen recorder's clock.
const panelRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../src/MeetingPanel", async (importOriginal) => {
  const panel = await importOriginal<typeof import("../../src/MeetingPanel")>();
  function CountedMeetingPanel(props: Parameters<typeof panel.default>[0]) {
    panelRenders.count++;
    return panel.default(props);
  }
  return { ...panel, default: CountedMeetingPanel };
});

const sources: CaptureSource[] = [
  { id: "window:7:0:0:800:600", name: "Editor", kind: "WINDOW" },
  { id: "monitor:1:0:0:1920:1080", name: "Screen 1", kind: "MONITOR" },
  { id: "mic:1", name: "USB mic", kind: "MICROPHONE" },
];
const capabilities = { platform: "linux", permissionGuidance: [], sources };
const project = (id: string, title: string, status: Project["status"], durationMs: number): Project & Record<string, unknown> => ({
  id,
  title,
  status,
  mediaPath: `/data/projects/${id}/source.mp4`,
  durationMs,
  createdAt: new Date(Date.now() - 5 * 60_000).toISOString(),
  updatedAt: new Date().toISOString(),
  failure: null,
});

function hostWith(list: Project[] = []) {
  return new FakeHost().install().on("capture_capabilities", capabilities).on("list_projects", list);
}

async function mount() {
  const user = userEvent.setup();
  const view = render(<App />);
  await settle();
  return { user, ...view };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const details = (container: HTMLElement) => container.querySelector("details.screen-tools") as HTMLDetailsElement;
const noticeText = (container: HTMLElement) => container.querySelector(".banner.error")?.textContent ?? null;
const startJson = (extra: Record<string, unknown> = {}) =>
  JSON.stringify({ options: { ...defaults, videoSourceId: "monitor:1:0:0:1920:1080", ...extra } });

afterEach(() => {
  vi.useRealTimers();
});

describe("mount and refresh", () => {
  it("loads sources and recordings together, then subscribes to the five events in order", async () => {
    const host = hostWith();
    host.hold("capture_capabilities");
    host.hold("list_projects");
    render(<App />);
    await settle();
    const commands = host.commands().map((c) => c.cmd);
    expect(commands.slice(-2)).toEqual(["capture_capabilities", "list_projects"]);
    expect(host.listened()).toEqual([
      "note-taker-request",
      "meeting-event",
      "recording-started",
      "recording-stopped",
      "update-available",
      "shortcut-record",
      "shortcut-pause",
    ]);
  });

  it("draws the frame: brand, heading and the three steps", async () => {
    hostWith();
    const { container } = await mount();
    expect(container.querySelector(".topbar .brand .brand-mark img")?.getAttribute("src")).toBe("/tarnel-mark.svg");
    expect(container.querySelector(".brand-name")?.textContent).toBe("Tarnel");
    expect(container.querySelector(".brand-owner")?.textContent).toBe("TOVANI SOLUTIONS");
    expect(container.querySelector(".app-kind")?.textContent).toBe("Meeting assistant");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Meeting notes");
    const steps = screen.getByRole("list", { name: "Meeting notes workflow" });
    expect([...steps.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "1Connect your client",
      "2Record the meeting",
      "3Review notes in Tovani",
    ]);
  });

  it("chooses the first monitor and lists sources, microphones and recordings", async () => {
    hostWith([project("p1", "Demo", "READY", 950), project("p2", "Long walkthrough", "FAILED", 61_000)]);
    const { container } = await mount();
    const [sourceList, micList] = container.querySelectorAll("select.control") as NodeListOf<HTMLSelectElement>;
    expect([...sourceList.options].map((o) => o.textContent)).toEqual(["Editor", "Screen 1"]);
    expect(sourceList.value).toBe("monitor:1:0:0:1920:1080");
    expect([...micList.options].map((o) => o.textContent)).toEqual(["None", "USB mic"]);
    expect(button("Start recording").disabled).toBe(false);
    expect(container.querySelector(".card-header .card-subtitle")?.textContent).toBe("2 recordings");
    const rows = [...container.querySelectorAll(".recording-row")];
    expect(rows.map((row) => row.querySelector(".recording-meta")?.textContent)).toEqual([
      "Ready0.9s5m ago",
      "Failed01:015m ago",
    ]);
    expect(rows[1].querySelector(".badge")?.className).toBe("badge badge-failed");
  });

  it("reads one recording in the singular", async () => {
    hostWith([project("p1", "Demo", "RECOVERABLE", 0)]);
    const { container } = await mount();
    expect(container.querySelector(".card-header .card-subtitle")?.textContent).toBe("1 recording");
  });

  it("a list longer than one batch ends with every row in order, each acting on its own recording", async () => {
    const count = ROW_BATCH * 2 + 50;
    const list = Array.from({ length: count }, (_, i) => project(`p${i}`, `Recording ${i}`, "READY", i * 1000));
    const host = hostWith(list).on("reveal_project", null);
    const { user, container } = await mount();
    for (let i = 0; i < 5 && container.querySelectorAll(".recording-row").length < count; i++) await settle();
    const titles = [...container.querySelectorAll(".recording-title")].map((title) => title.textContent);
    expect(titles).toEqual(list.map((p) => p.title));
    expect(container.querySelector(".card-header .card-subtitle")?.textContent).toBe(`${count} recordings`);
    // A render for another reason keeps every row, and a row of the last batch acts on its own recording.
    await user.type(screen.getByRole("textbox", { name: "Recording title" }), "!");
    expect(container.querySelectorAll(".recording-row")).toHaveLength(count);
    const last = container.querySelectorAll(".recording-row")[count - 1];
    await user.click(last.querySelector('button[aria-label="Show file"]') as HTMLButtonElement);
    await settle();
    expect(host.commands("reveal_project").map((call) => call.json)).toEqual([`{"projectId":"p${count - 1}"}`]);
    // Three batches are 450 rows, some 9,000 elements for jsdom to build: about 2 s alone, several times that on
    // a machine loaded well past its cores, which the default 5 s does not cover.
  }, 30_000);

  it("without a host shows only the no-host banner, an empty form and a disabled Start", async () => {
    const { container } = await mount();
    const banners = [...container.querySelectorAll(".banner")];
    expect(banners.map((b) => b.textContent)).toEqual([
      "Open this page inside the Tarnel desktop app to record — recording controls need the native app shell.",
    ]);
    expect(banners[0].querySelector("svg.icon")).toBeTruthy();
    expect(screen.getByRole("option", { name: "No sources found" })).toBeTruthy();
    expect(screen.getByText("No recordings yet")).toBeTruthy();
    expect(button("Start recording").disabled).toBe(true);
  });

  it("a back-end failure shows its sentence and updates nothing", async () => {
    hostWith().on("list_projects", fail("unknown path"));
    const { container } = await mount();
    expect(noticeText(container)).toBe("unknown path");
    expect(screen.getByRole("option", { name: "No sources found" })).toBeTruthy();
    expect(container.querySelector(".banner:not(.error)")).toBeNull();
  });

  it("with no monitor, keeps the source empty and Start disabled until one is chosen", async () => {
    hostWith().on("capture_capabilities", { ...capabilities, sources: [sources[0]] });
    const { user, container } = await mount();
    expect(button("Start recording").disabled).toBe(true);
    await user.selectOptions(container.querySelector("select.control") as HTMLSelectElement, "window:7:0:0:800:600");
    expect(button("Start recording").disabled).toBe(false);
  });
});

describe("screen recorder", () => {
  it("starts with the form as held, then shows the timer and recording controls with the form disabled", async () => {
    const host = hostWith().on("start_recording", project("p9", "x", "RECORDING", 0));
    const { user, container } = await mount();
    expect(details(container).open).toBe(false);
    await user.selectOptions(screen.getAllByRole("combobox")[1], "mic:1");
    await user.selectOptions(screen.getAllByRole("combobox")[2], "60");
    await user.click(screen.getByLabelText("Capture cursor"));
    await user.click(button("Start recording"));
    await settle();
    expect(host.commands("start_recording").map((c) => c.json)).toEqual([
      startJson({ microphoneId: "mic:1", frameRate: 60, cursor: false }),
    ]);
    expect(container.querySelector(".timer")?.textContent).toBe("00:00");
    expect(["Pause", "Resume", "Stop"].map((name) => button(name).className)).toEqual(["btn", "btn", "btn btn-danger"]);
    expect((screen.getByLabelText("Recording title") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByLabelText("System audio") as HTMLInputElement).disabled).toBe(true);
    expect(details(container).open).toBe(true);
    // A start does not reload the list.
    expect(host.commands("list_projects")).toHaveLength(1);
  });

  it("choosing None again removes the microphone key", async () => {
    const host = hostWith().on("start_recording", null);
    const { user } = await mount();
    await user.selectOptions(screen.getAllByRole("combobox")[1], "mic:1");
    await user.selectOptions(screen.getAllByRole("combobox")[1], "");
    await user.click(button("Start recording"));
    await settle();
    expect(host.commands("start_recording")[0].json).toBe(startJson());
  });

  it("a refused start shows the sentence and stays idle; an empty title is sent unchanged", async () => {
    const host = hostWith().on("start_recording", fail("A recording title between 1 and 160 characters is required"));
    const { user, container } = await mount();
    await user.clear(screen.getByLabelText("Recording title"));
    await user.click(button("Start recording"));
    await settle();
    expect(host.commands("start_recording")[0].json).toBe(startJson({ title: "" }));
    expect(noticeText(container)).toBe("A recording title between 1 and 160 characters is required");
    expect(button("Start recording")).toBeTruthy();
  });

  it("Stop returns to idle, closes the section and reloads the list; a failed stop keeps recording", async () => {
    const host = hostWith().on("start_recording", null).on("stop_recording", fail("No active recording"));
    const { user, container } = await mount();
    await user.click(button("Start recording"));
    await settle();
    await user.click(button("Stop"));
    await settle();
    expect(noticeText(container)).toBe("No active recording");
    expect(button("Stop")).toBeTruthy();
    host.on("stop_recording", project("p9", "x", "READY", 5000)).on("list_projects", [project("p9", "New recording", "READY", 5000)]);
    await user.click(button("Stop"));
    await settle();
    expect(button("Start recording")).toBeTruthy();
    expect(details(container).open).toBe(false);
    expect(container.querySelectorAll(".recording-row")).toHaveLength(1);
    // The notice stays after the successful reload.
    expect(noticeText(container)).toBe("No active recording");
  });

  it("Pause and Resume send their commands and ignore failures", async () => {
    const host = hostWith().on("start_recording", null).on("pause_recording", fail("x")).on("resume_recording", null);
    const { user, container } = await mount();
    await user.click(button("Start recording"));
    await settle();
    await user.click(button("Pause"));
    await user.click(button("Resume"));
    await settle();
    expect(host.commands().slice(-2).map((c) => [c.cmd, c.json])).toEqual([
      ["pause_recording", "{}"],
      ["resume_recording", "{}"],
    ]);
    expect(noticeText(container)).toBeNull();
  });

  it("the timer counts from the start", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const host = hostWith();
    const { container } = await mount();
    await host.emit("recording-started", project("p9", "x", "RECORDING", 0));
    await act(async () => {
      vi.advanceTimersByTime(61_250);
    });
    expect(container.querySelector(".timer")?.textContent).toBe("01:01");
  });

  it("a tick of the timer renders neither the meeting panel nor a row while the ages stay the same", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const host = hostWith([project("p1", "Demo", "READY", 1000), project("p2", "Other", "READY", 2000)]);
    const { container } = await mount();
    await host.emit("recording-started", project("p9", "x", "RECORDING", 0));
    const builds = rowBuilds.count;
    const renders = panelRenders.count;
    // Tick by tick: one act() over the whole second would batch the four ticks' updates into one render.
    for (let tick = 0; tick < 4; tick++) {
      await act(async () => {
        vi.advanceTimersByTime(250);
      });
    }
    expect(container.querySelector(".timer")?.textContent).toBe("00:01");
    expect(panelRenders.count - renders).toBe(0);
    expect(rowBuilds.count).toBe(builds);
    expect([...container.querySelectorAll(".recording-meta")].map((meta) => meta.textContent)).toEqual([
      "Ready1.0s5m ago",
      "Ready2.0s5m ago",
    ]);
  });

  it("the ages follow the clock while nothing else happens, rebuilding only rows whose age changed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const old = { ...project("p1", "Demo", "READY", 1000), createdAt: new Date(Date.now() - 3 * 86_400_000).toISOString() };
    hostWith([old, project("p2", "Other", "READY", 2000)]);
    const { container } = await mount();
    const ages = () => [...container.querySelectorAll(".recording-meta")].map((meta) => meta.lastChild?.textContent);
    expect(ages()).toEqual(["3d ago", "5m ago"]);
    const builds = rowBuilds.count;
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    expect(ages()).toEqual(["3d ago", "6m ago"]);
    expect(rowBuilds.count - builds).toBe(1);
  });

  it("Delete removes at once and reloads; a refused delete leaves the row", async () => {
    const list = [project("p1", "Demo", "READY", 1000)];
    const host = hostWith(list).on("delete_project", fail("Stop the recording before deleting it"));
    const { user, container } = await mount();
    await user.click(button("Delete"));
    await settle();
    expect(host.commands("delete_project")[0].json).toBe(`{"projectId":"p1"}`);
    expect(host.commands("list_projects")).toHaveLength(1);
    expect(noticeText(container)).toBeNull();
    host.on("delete_project", null).on("list_projects", []);
    await user.click(button("Delete"));
    await settle();
    expect(screen.getByText("No recordings yet")).toBeTruthy();
  });

  it("Show file reveals the project's folder", async () => {
    const host = hostWith([project("p1", "Demo", "READY", 1000)]).on("reveal_project", fail("gone"));
    const { user, container } = await mount();
    expect(button("Show file").getAttribute("title")).toBe("Show file");
    await user.click(button("Show file"));
    await settle();
    expect(host.commands("reveal_project")[0].json).toBe(`{"projectId":"p1"}`);
    expect(noticeText(container)).toBeNull();
  });

  it("a source that disappears stays chosen and is still sent", async () => {
    const host = hostWith().on("start_recording", null);
    const { user } = await mount();
    host.on("capture_capabilities", { ...capabilities, sources: [{ id: "monitor:2:0:0:800:600", name: "Other", kind: "MONITOR" }] });
    await host.emit("recording-stopped", null);
    await settle();
    await user.click(button("Start recording"));
    await settle();
    expect(host.commands("start_recording")[0].args.options).toMatchObject({ videoSourceId: "monitor:1:0:0:1920:1080" });
  });
});

describe("back-end events", () => {
  it("recording-started and -stopped drive the recorder, the section and the list", async () => {
    const host = hostWith();
    const { container } = await mount();
    await host.emit("recording-started", null);
    expect(button("Stop")).toBeTruthy();
    expect(details(container).open).toBe(true);
    await host.emit("recording-stopped", null);
    await settle();
    expect(button("Start recording")).toBeTruthy();
    expect(details(container).open).toBe(false);
    expect(host.commands("list_projects")).toHaveLength(2);
  });

  it("shortcut-record starts with the current form while idle and stops while recording; state waits for events", async () => {
    const host = hostWith().on("start_recording", null).on("stop_recording", fail("No active recording"));
    const { user, container } = await mount();
    await user.clear(screen.getByLabelText("Recording title"));
    await user.type(screen.getByLabelText("Recording title"), "Shortcut take");
    await host.emit("shortcut-record", null);
    await settle();
    expect(host.commands("start_recording")[0].json).toBe(startJson({ title: "Shortcut take" }));
    expect(button("Start recording")).toBeTruthy();
    await host.emit("recording-started", null);
    await host.emit("shortcut-record", null);
    await host.emit("shortcut-pause", null);
    await host.emit("shortcut-pause", null);
    await settle();
    expect(host.commands().slice(-3).map((c) => c.cmd)).toEqual(["stop_recording", "pause_recording", "pause_recording"]);
    expect(noticeText(container)).toBeNull();
    expect(button("Stop")).toBeTruthy();
  });

  it("shortcuts do nothing while idle without a source (record) or at all (pause)", async () => {
    const host = hostWith().on("capture_capabilities", { ...capabilities, sources: [] });
    await mount();
    const before = host.commands().length;
    await host.emit("shortcut-record", null);
    await host.emit("shortcut-pause", null);
    await settle();
    expect(host.commands().length).toBe(before);
  });

  it("update prompt: offered, installing, and back to offered with the refusal as a notice", async () => {
    const host = hostWith();
    const pending = host.hold("install_update");
    const { user, container } = await mount();
    await host.emit("update-available", "");
    expect(screen.queryByRole("button", { name: "Install and restart" })).toBeNull();
    await host.emit("update-available", "0.3.0");
    const banner = container.querySelector(".banner") as HTMLElement;
    expect(banner.textContent).toBe("Tarnel 0.3.0 is available.Install and restart");
    expect(button("Install and restart").className).toBe("btn btn-primary");
    await user.click(button("Install and restart"));
    expect(button("Updating…").disabled).toBe(true);
    expect(host.commands("install_update")[0].json).toBe("{}");
    pending[0].reject("Stop the recording before updating Tarnel.");
    await settle();
    expect(button("Install and restart").disabled).toBe(false);
    expect(noticeText(container)).toBe("Stop the recording before updating Tarnel.");
  });

  it("install is disabled during a screen recording", async () => {
    const host = hostWith();
    await mount();
    await host.emit("update-available", "0.3.0");
    await host.emit("recording-started", null);
    expect(button("Install and restart").disabled).toBe(true);
  });

  it("unmount ends every subscription", async () => {
    const host = hostWith();
    const { unmount } = await mount();
    unmount();
    await settle();
    expect(host.listened()).toEqual([]);
  });
});
