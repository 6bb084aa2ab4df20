// The whole page: top bar, workspace heading, banners and notices, the meeting panel, and the screen recorder with
// the list of local recordings. Page-wide state lives here; the back end is reached only through `desktop` and
// event subscriptions.

import { Fragment, memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { formatDuration } from "@tarnel/recording";
import { desktop, errorText, type CaptureOptions, type CaptureSource, type Project, type ProjectStatus } from "./api";
import { useHostEvent } from "./hostEvents";
import {
  AlertIcon,
  CheckCircleIcon,
  CursorIcon,
  FilmIcon,
  FolderIcon,
  GaugeIcon,
  MicIcon,
  MonitorIcon,
  PauseIcon,
  PlayIcon,
  SpeakerIcon,
  StopIcon,
  TarnelMarkIcon,
  TrashIcon,
} from "./icons";
import MeetingPanel from "./MeetingPanel";

export const defaults: CaptureOptions = {
  title: "New recording",
  videoSourceId: "",
  systemAudio: true,
  width: 1920,
  height: 1080,
  frameRate: 30,
  quality: 23,
  cursor: true,
};

export const statusBadge: Record<ProjectStatus, { label: string; className: string }> = {
  RECORDING: { label: "Recording", className: "badge-recording" },
  RECOVERABLE: { label: "Recoverable", className: "badge-recoverable" },
  READY: { label: "Ready", className: "badge-ready" },
  UPLOADING: { label: "Uploading", className: "badge-uploading" },
  UPLOADED: { label: "Uploaded", className: "badge-uploaded" },
  FAILED: { label: "Failed", className: "badge-failed" },
};

/** Under a minute: seconds with one decimal ("0.9s"); from a minute on: the mm:ss clock. */
export function formatClipLength(ms: number): string {
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  return formatDuration(ms);
}

// Some writers give more than three fractional digits, which not every engine parses.
function parseTime(text: string): number {
  const parsed = Date.parse(text);
  if (!Number.isNaN(parsed)) return parsed;
  return Date.parse(text.replace(/(\.\d{3})\d+/, "$1"));
}

/** The age of a date-time as "just now", "5m ago", "2h ago" or "3d ago"; each unit rounded half up from the last. */
export function formatRelative(iso: string, now: number = Date.now()): string {
  const then = parseTime(iso);
  if (Number.isNaN(then)) return "";
  const minutes = Math.round((now - then) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}

interface SwitchProps {
  label: string;
  icon: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}

function Switch({ label, icon, checked, disabled, onChange }: SwitchProps) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="switch-track">
        <span className="switch-thumb" />
      </span>
      {icon}
      {label}
    </label>
  );
}

function Keys({ keys, action }: { keys: string[]; action: string }) {
  return (
    <span className="shortcut-group">
      {keys.map((key, index) => (
        <Fragment key={key}>
          {index > 0 && "+"}
          <kbd>{key}</kbd>
        </Fragment>
      ))}
      {action}
    </span>
  );
}

interface RowActions {
  reveal: (projectId: string) => void;
  remove: (projectId: string) => void;
}

// A row's icon button: its label is its tooltip and its accessible name.
function IconButton({
  label,
  tone,
  onClick,
  children,
}: {
  label: string;
  tone: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" className={`btn btn-icon ${tone}`} title={label} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

// A row is built again only when its recording or its shown age changes: a tick of the list's clock leaves most
// ages as they were, and rebuilding thousands of unchanged rows on each tick would load the recording machine.
const RecordingRow = memo(function RecordingRow({
  project,
  actions,
  age,
}: {
  project: Project;
  actions: RowActions;
  age: string;
}) {
  const badge = statusBadge[project.status] ?? { label: project.status, className: "" };
  return (
    <div className="recording-row">
      <span className="recording-thumb">
        <FilmIcon className="icon" />
      </span>
      <div className="recording-info">
        <span className="recording-title">{project.title}</span>
        <span className="recording-meta">
          <span className={`badge ${badge.className}`}>
            <span className="status-dot" />
            {badge.label}
          </span>
          <span>{formatClipLength(project.durationMs)}</span>
          <span>{age}</span>
        </span>
      </div>
      <div className="recording-actions">
        <IconButton label="Show file" tone="btn-ghost" onClick={() => actions.reveal(project.id)}>
          <FolderIcon className="icon" />
        </IconButton>
        <IconButton label="Delete" tone="btn-danger" onClick={() => actions.remove(project.id)}>
          <TrashIcon className="icon" />
        </IconButton>
      </div>
    </div>
  );
});

type RowsProps = { projects: Project[]; actions: RowActions };

// A batch of rows renders again only when its own slice or the list's clock changes: adding the next batch
// leaves the rows already built alone.
const RowBatch = memo(function RowBatch({ projects, actions, now }: RowsProps & { now: number }) {
  return projects.map((project) => (
    <RecordingRow key={project.id} project={project} actions={actions} age={formatRelative(project.createdAt, now)} />
  ));
});

// Ages are shown in whole minutes: a tick every half minute keeps them at most that late, whatever else the page
// is doing.
const AGE_TICK_MS = 30_000;

/** How many rows the first paint builds; a longer list follows in tasks of its own, from the top. */
export const ROW_BATCH = 200;

// Thousands of recordings would hold the page's first paint (and the window) until every row is built: they
// come in batches instead, the first with the data, then twice as many batches in each further task.
function RecordingList({ projects, actions }: RowsProps) {
  const batches = useMemo(() => {
    const out: Project[][] = [];
    for (let i = 0; i < projects.length; i += ROW_BATCH) out.push(projects.slice(i, i + ROW_BATCH));
    return out;
  }, [projects]);
  const [shown, setShown] = useState(1);
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), AGE_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (shown >= batches.length) return;
    // Doubling: each step lays out the list again once it is open, so a few large steps beat many small ones.
    const next = setTimeout(() => setShown((count) => count * 2), 0);
    return () => clearTimeout(next);
  }, [shown, batches]);
  return (
    <div className="recordings">
      {batches.slice(0, shown).map((batch, index) => (
        <RowBatch key={index} projects={batch} actions={actions} now={now} />
      ))}
    </div>
  );
}

// The running recording's clock. It ticks four times a second and only this line renders again on a tick.
function RecordingTimer({ startedAt }: { startedAt: number }) {
  const [now, setNow] = useState(startedAt);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="timer">
      <span className="rec-dot" />
      {formatDuration(Math.max(0, now - startedAt))}
    </div>
  );
}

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

  const setMicrophone = (id: string) => {
    setOptions((current) => {
      const { microphoneId: _dropped, ...rest } = current;
      return id ? { ...rest, microphoneId: id } : rest;
    });
  };

  const monitorsAndWindows = sources.filter((source) => source.kind === "MONITOR" || source.kind === "WINDOW");
  const microphones = sources.filter((source) => source.kind === "MICROPHONE");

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

          <section className="card record-card">
            <div className="record-title-row">
              <FilmIcon className="icon" />
              <input
                type="text"
                className="record-title-input"
                value={options.title}
                disabled={recording}
                onChange={(event) => setOptions({ ...options, title: event.target.value })}
                aria-label="Recording title"
              />
              {recording && <RecordingTimer startedAt={startedAt} />}
            </div>

            <div className="field-grid">
              <label className="field">
                <span className="field-label">
                  <MonitorIcon className="icon" />
                  Display or window
                </span>
                <select
                  className="control"
                  value={options.videoSourceId}
                  disabled={recording}
                  onChange={(event) => setOptions({ ...options, videoSourceId: event.target.value })}
                >
                  {monitorsAndWindows.length === 0 ? (
                    <option value="">No sources found</option>
                  ) : (
                    monitorsAndWindows.map((source) => (
                      <option key={source.id} value={source.id}>
                        {source.name}
                      </option>
                    ))
                  )}
                </select>
              </label>
              <label className="field">
                <span className="field-label">
                  <MicIcon className="icon" />
                  Microphone
                </span>
                <select
                  className="control"
                  value={options.microphoneId ?? ""}
                  disabled={recording}
                  onChange={(event) => setMicrophone(event.target.value)}
                >
                  <option value="">None</option>
                  {microphones.map((source) => (
                    <option key={source.id} value={source.id}>
                      {source.name}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span className="field-label">
                  <GaugeIcon className="icon" />
                  Frame rate
                </span>
                <select
                  className="control"
                  value={options.frameRate}
                  disabled={recording}
                  onChange={(event) => setOptions({ ...options, frameRate: Number(event.target.value) })}
                >
                  <option value={30}>30 fps</option>
                  <option value={60}>60 fps</option>
                </select>
              </label>
            </div>

            <div className="switch-row" style={{ marginTop: 16 }}>
              <Switch
                label="System audio"
                icon={<SpeakerIcon className="icon" />}
                checked={options.systemAudio}
                disabled={recording}
                onChange={(checked) => setOptions({ ...options, systemAudio: checked })}
              />
              <Switch
                label="Capture cursor"
                icon={<CursorIcon className="icon" />}
                checked={options.cursor}
                disabled={recording}
                onChange={(checked) => setOptions({ ...options, cursor: checked })}
              />
            </div>

            <div className="record-footer">
              <div className="shortcut-hint">
                <Keys keys={["⌘/Ctrl", "Shift", "R"]} action=" start/stop" />
                <Keys keys={["⌘/Ctrl", "Shift", "P"]} action=" pause/resume" />
              </div>
              <div className="record-actions">
                {recording ? (
                  <>
                    <button type="button" className="btn" onClick={() => desktop.pause().catch(() => {})}>
                      <PauseIcon className="icon" />
                      Pause
                    </button>
                    <button type="button" className="btn" onClick={() => desktop.resume().catch(() => {})}>
                      <PlayIcon className="icon" />
                      Resume
                    </button>
                    <button type="button" className="btn btn-danger" onClick={stop}>
                      <StopIcon className="icon" />
                      Stop
                    </button>
                  </>
                ) : (
                  <button
                    type="button"
                    className="btn btn-primary btn-lg"
                    disabled={!options.videoSourceId || hostUnavailable}
                    onClick={start}
                  >
                    <PlayIcon className="icon" />
                    Start recording
                  </button>
                )}
              </div>
            </div>
          </section>

          <section className="card">
            <div className="card-header">
              <h2 className="card-title">
                <FolderIcon className="icon" />
                Local recordings
              </h2>
              {projects.length > 0 && (
                <span className="card-subtitle">
                  {projects.length} recording{projects.length === 1 ? "" : "s"}
                </span>
              )}
            </div>
            {projects.length === 0 ? (
              <div className="empty">
                <FilmIcon className="icon" />
                <span className="empty-title">No recordings yet</span>
                <span className="empty-hint">
                  Recordings are saved to this device first, even offline, and stay here until you delete them.
                </span>
              </div>
            ) : (
              <RecordingList projects={projects} actions={rowActions} />
            )}
          </section>
        </details>
      </main>
    </div>
  );
}
