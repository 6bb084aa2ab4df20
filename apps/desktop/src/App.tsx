// The whole page: top bar, workspace heading, banners and notices, the meeting panel, and the screen recorder's
// disclosure with its form (ScreenRecorder.tsx) and the list of local recordings (RecordingList.tsx). Page-wide
// state lives here; the back end is reached only through `desktop` and event subscriptions.

import { useEffect, useRef, useState } from "react";
import { desktop, errorText, type CaptureOptions, type CaptureSource, type Project } from "./api";
import { useHostEvent } from "./hostEvents";
import { AlertIcon, CheckCircleIcon, MonitorIcon, TarnelMarkIcon } from "./icons";
import MeetingPanel from "./MeetingPanel";
import { LocalRecordings, type RowActions } from "./RecordingList";
import { RecorderCard, defaults } from "./ScreenRecorder";

export default function App() {
  const [sources, setSources] = useState<CaptureSource[]>([]);
  const [projects, setProjects] = useState<Project[]>([]);
  const [options, setOptions] = useState<CaptureOptions>(defaults);
  const [recording, setRecording] = useState(false);
  const [startedAt, setStartedAt] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [hostUnavailable, setHostUnavailable] = useState(false);
  const [update, setUpdate] = useState<string | null>(null);
  const [updating, setUpdating] = useState(false);
  const [toolsOpen, setToolsOpen] = useState(false);

  // The disclosure opens when a recording starts and closes when it ends; in between the user decides.
  useEffect(() => {
    setToolsOpen(recording);
  }, [recording]);

  async function refresh() {
    let answers: [{ sources: CaptureSource[] }, Project[]];
    try {
      answers = await Promise.all([desktop.capabilities(), desktop.projects()]);
    } catch (error) {
      if (error instanceof TypeError) setHostUnavailable(true);
      else setNotice(errorText(error));
      return;
    }
    const [capabilities, list] = answers;
    setSources(capabilities.sources);
    setProjects(list);
    setOptions((current) => {
      if (current.videoSourceId) return current;
      const monitor = capabilities.sources.find((source) => source.kind === "MONITOR");
      return { ...current, videoSourceId: monitor ? monitor.id : "" };
    });
  }

  const recordingStarted = () => {
    setStartedAt(Date.now());
    setRecording(true);
  };

  useEffect(() => {
    void refresh();
  }, []);
  useHostEvent("recording-started", recordingStarted);
  useHostEvent("recording-stopped", () => {
    setRecording(false);
    void refresh();
  });
  useHostEvent("update-available", (payload) => setUpdate(typeof payload === "string" ? payload : null));
  useHostEvent("shortcut-record", () => {
    if (recording) desktop.stop().catch(() => {});
    else if (options.videoSourceId) desktop.start(options).catch(() => {});
  });
  useHostEvent("shortcut-pause", () => {
    if (recording) desktop.pause().catch(() => {});
  });

  const installUpdate = () => {
    setUpdating(true);
    desktop.installUpdate().catch((error: unknown) => {
      setUpdating(false);
      setNotice(errorText(error));
    });
  };

  const start = async () => {
    try {
      await desktop.start(options);
    } catch (error) {
      setNotice(errorText(error));
      return;
    }
    recordingStarted();
  };

  const stop = async () => {
    try {
      await desktop.stop();
    } catch (error) {
      setNotice(errorText(error));
      return;
    }
    setRecording(false);
    await refresh();
  };

  const remove = (projectId: string) => {
    desktop.remove(projectId).then(
      () => refresh(),
      () => {},
    );
  };

  const reveal = (projectId: string) => {
    desktop.reveal(projectId).catch(() => {});
  };

  // The rows' actions stay one object for the page's life, so a render for another reason (a typed title, a
  // recording's start) does not build every row again; they call the latest handlers.
  const handlers = useRef<RowActions>({ reveal, remove });
  handlers.current = { reveal, remove };
  const [rowActions] = useState<RowActions>(() => ({
    reveal: (projectId) => handlers.current.reveal(projectId),
    remove: (projectId) => handlers.current.remove(projectId),
  }));

  return (
    <div className="app">
      <header className="topbar">
        <div className="brand">
          <span className="brand-mark">
            <TarnelMarkIcon />
          </span>
          <div className="brand-copy">
            <span className="brand-name">Tarnel</span>
            <span className="brand-owner">TOVANI SOLUTIONS</span>
          </div>
        </div>
        <div className="topbar-spacer" />
        <span className="app-kind">Meeting assistant</span>
      </header>

      <main className="main">
        <div className="workspace-heading">
          <div className="eyebrow">Your workspace</div>
          <h1>Meeting notes</h1>
          <p>Capture a meeting and send its transcript to Tovani.</p>
        </div>

        <ol className="workflow" aria-label="Meeting notes workflow">
          <li>
            <span>1</span>Connect your client
          </li>
          <li>
            <span>2</span>Record the meeting
          </li>
          <li>
            <span>3</span>Review notes in Tovani
          </li>
        </ol>

        {hostUnavailable && (
          <div className="banner">
            <AlertIcon className="icon" />
            Open this page inside the Tarnel desktop app to record — recording controls need the native app shell.
          </div>
        )}

        {typeof update === "string" && update.length > 0 && (
          <div className="banner">
            <CheckCircleIcon className="icon" />
            Tarnel {update} is available.
            <button type="button" className="btn btn-primary" disabled={updating || recording} onClick={installUpdate}>
              {updating ? "Updating…" : "Install and restart"}
            </button>
          </div>
        )}

        {notice !== null && (
          <div className="banner error">
            <AlertIcon className="icon" />
            {notice}
          </div>
        )}

        <MeetingPanel sources={sources} />

        <details
          className="screen-tools"
          open={toolsOpen}
          onToggle={(event) => setToolsOpen((event.currentTarget as HTMLDetailsElement).open)}
        >
          <summary>
            <MonitorIcon className="icon" />
            <div>
              Screen recorder
              <small>Record a walkthrough, demo, or screen clip.</small>
            </div>
          </summary>

          <RecorderCard
            sources={sources}
            options={options}
            setOptions={setOptions}
            recording={recording}
            startedAt={startedAt}
            hostUnavailable={hostUnavailable}
            onStart={start}
            onStop={stop}
          />

          <LocalRecordings projects={projects} actions={rowActions} />
        </details>
      </main>
    </div>
  );
}
