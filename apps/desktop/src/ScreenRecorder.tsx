// The screen recorder's form: source, microphone, frame rate, sound and cursor, the running recording's clock
// and its controls. The recording's state is the page's; this card shows it and asks for changes.

import { Fragment, useEffect, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import { formatDuration } from "@tarnel/recording";
import { desktop, type CaptureOptions, type CaptureSource } from "./api";
import {
  CursorIcon,
  FilmIcon,
  GaugeIcon,
  MicIcon,
  MonitorIcon,
  PauseIcon,
  PlayIcon,
  SpeakerIcon,
  StopIcon,
} from "./icons";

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

interface RecorderCardProps {
  sources: CaptureSource[];
  options: CaptureOptions;
  setOptions: Dispatch<SetStateAction<CaptureOptions>>;
  recording: boolean;
  /** When the running recording started (`Date.now()`); read only while recording. */
  startedAt: number;
  hostUnavailable: boolean;
  onStart: () => void;
  onStop: () => void;
}

export function RecorderCard({
  sources,
  options,
  setOptions,
  recording,
  startedAt,
  hostUnavailable,
  onStart,
  onStop,
}: RecorderCardProps) {
  const setMicrophone = (id: string) => {
    setOptions((current) => {
      const { microphoneId: _dropped, ...rest } = current;
      return id ? { ...rest, microphoneId: id } : rest;
    });
  };

  const monitorsAndWindows = sources.filter((source) => source.kind === "MONITOR" || source.kind === "WINDOW");
  const microphones = sources.filter((source) => source.kind === "MICROPHONE");

  return (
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
              <button type="button" className="btn btn-danger" onClick={onStop}>
                <StopIcon className="icon" />
                Stop
              </button>
            </>
          ) : (
            <button
              type="button"
              className="btn btn-primary btn-lg"
              disabled={!options.videoSourceId || hostUnavailable}
              onClick={onStart}
            >
              <PlayIcon className="icon" />
              Start recording
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
