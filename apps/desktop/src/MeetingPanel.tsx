// The meeting-mode card: pairing, a note-taker request from Tovani, meeting setup, the running meeting and its
// stop warnings. Everything is asked of the back end again at each mount; nothing is kept between page loads.

import { useEffect, useReducer, useRef, useState } from "react";
import {
  errorText,
  isHost,
  meeting,
  type AudioDevices,
  type CaptureMode,
  type CaptureSource,
  type MeetingEvent,
  type MeetingOptions,
  type NoteTakerLink,
  type PairInfo,
} from "./api";
import { useHostEvent } from "./hostEvents";
import { initialLifecycle, lifecycle, startFromForm, startFromLink } from "./lifecycle";

const stopText: Record<string, string> = {
  user_stopped: "You stopped the recording.",
  meeting_ended: "The meeting ended.",
  window_closed: "The meeting window closed.",
  device_lost: "The audio device stopped.",
  prolonged_inactivity: "No one spoke for a long time.",
  hard_limit: "The maximum length was reached.",
};

export function stopSentence(reason: string): string {
  return Object.hasOwn(stopText, reason) ? stopText[reason] : "Recording stopped.";
}

/** The stop warning's text; minutes rounded half up, never below one. */
export function warningText(reason: string, stopsInMs: number): string {
  const minutes = Number.isFinite(stopsInMs) ? Math.max(1, Math.round(stopsInMs / 60000)) : 1;
  if (reason === "inactivity") return `No one has spoken for a while. Tarnel stops in about ${minutes} min.`;
  if (reason === "hard_limit") return `Tarnel reaches its maximum length in about ${minutes} min.`;
  return `The meeting seems to have ended. Tarnel stops in about ${minutes} min.`;
}

export function destination(device: PairInfo | null): string {
  if (device?.pairingKind === "internal_team") return "an internal team meeting";
  if (typeof device?.clientName === "string" && device.clientName.length > 0) return device.clientName;
  return "this client";
}

const DEVICES_FAILED = "Audio devices could not be loaded. Check your system audio permissions and reopen Tarnel.";

export default function MeetingPanel({ sources }: { sources: CaptureSource[] }) {
  const [device, setDevice] = useState<PairInfo | null>(null);
  const [code, setCode] = useState("");
  const [mode, setMode] = useState<CaptureMode>("audio");
  const [title, setTitle] = useState("Meeting notes");
  const [screen, setScreen] = useState("");
  const [watchWindow, setWatchWindow] = useState("");
  const [systemAudio, setSystemAudio] = useState(true);
  const [state, dispatch] = useReducer(lifecycle, initialLifecycle);
  const [warning, setWarning] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [link, setLink] = useState<NoteTakerLink | null>(null);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [microphone, setMicrophone] = useState("");
  const statusLine = useRef<HTMLParagraphElement>(null);

  const screens = sources.filter((source) => source.kind === "MONITOR");
  const nativeAvailable = isHost();
  const who = destination(device);
  const recording = state.recording;

  useEffect(() => {
    if (!isHost()) return;

    meeting.device().then(
      (info) => setDevice(info),
      () => {},
    );
    meeting.recording().then(
      (id) => {
        if (typeof id === "string" && id.length > 0) dispatch({ type: "started", id });
      },
      () => {},
    );
    meeting.audioDevices().then(
      (answer) => {
        setDevices(answer);
        setMicrophone(answer.microphones.length > 0 ? answer.microphones[0].id : "");
        if (!answer.systemAudioAvailable) setSystemAudio(false);
      },
      () => setMessage(DEVICES_FAILED),
    );
    meeting.pendingLink().then(
      (answer) => {
        if (answer) setLink(answer);
      },
      () => {},
    );
  }, []);

  useHostEvent<NoteTakerLink>("note-taker-request", setLink);
  useHostEvent<MeetingEvent>("meeting-event", (event) => {
    switch (event.kind) {
      case "warning":
        setWarning(warningText(event.reason, event.stops_in_ms));
        break;
      case "stopped":
        setWarning(null);
        dispatch({ type: "stopped", id: event.meeting_id });
        setMessage(`${stopSentence(event.reason)} Uploading to Tarnel…`);
        break;
      case "finalized":
        setMessage("Uploaded to Tarnel. The transcript is being made and then sent to Tovani.");
        break;
      case "failed":
        setMessage(`Upload paused: ${event.message}. Tarnel will retry the next time it opens.`);
        break;
      default:
        break;
    }
  });

  // A new result is brought into view: after a stop the tall set-up view replaces the recording view, and with a
  // banner above it or video mode chosen the line under it ends below a window of the default size.
  useEffect(() => {
    if (message) statusLine.current?.scrollIntoView({ block: "nearest" });
  }, [message]);

  async function run(action: () => Promise<unknown>) {
    setBusy(true);
    setMessage(null);
    try {
      await action();
    } catch (error) {
      setMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  }

  // Optional keys are left out, never sent empty or null.
  function meetingOptions(startTitle: string, startMode: CaptureMode, watch: string): MeetingOptions {
    const videoSourceId = startMode === "video" ? screen || (screens.length > 0 ? screens[0].id : "") : "";
    return {
      title: startTitle,
      mode: startMode,
      ...(microphone ? { microphoneId: microphone } : {}),
      systemAudio,
      ...(videoSourceId ? { videoSourceId } : {}),
      ...(watch ? { watchWindow: watch } : {}),
    };
  }

  const connect = () =>
    run(async () => {
      setDevice(await meeting.pair(code));
    });

  const startForm = () =>
    run(() => startFromForm({ start: meeting.start, dispatch }, meetingOptions(title, mode, watchWindow)));

  const acceptLink = () => {
    const request = link;
    if (!request) return;
    const linkTitle = typeof request.title === "string" && request.title.length > 0 ? request.title : "Meeting notes";
    return run(() =>
      startFromLink(
        {
          start: meeting.start,
          dispatch,
          pair: meeting.pair,
          onPaired: (info, paired) => {
            setDevice(info);
            setLink(null);
            setMode(paired.mode);
          },
        },
        request,
        meetingOptions(linkTitle, request.mode, ""),
      ),
    );
  };

  const disconnect = () => {
    meeting.unpair().then(
      () => setDevice(null),
      () => {},
    );
  };

  const keepRecording = () => {
    meeting.keep().then(
      () => setWarning(null),
      () => {},
    );
  };

  const stopRecording = () => run(() => meeting.stop());

  return (
    <section className="card meeting-card">
      <div className="card-header">
        <div className="card-title">Your meeting assistant</div>
      </div>

      {link && recording === null && (
        <div className="banner">
          <div>
            <strong>Add note taker?</strong> Tovani asked Tarnel to record a meeting (
            {link.mode === "video" ? "video" : "audio"} + transcript). Tell everyone in the meeting it is being
            recorded.
            <div style={{ display: "flex", gap: 8, marginTop: 8 }}>
              <button
                type="button"
                className="btn btn-primary"
                disabled={busy || !nativeAvailable}
                onClick={acceptLink}
              >
                {busy ? "Starting…" : "Start taking notes"}
              </button>
              <button type="button" className="btn btn-ghost" onClick={() => setLink(null)}>
                Not now
              </button>
            </div>
          </div>
        </div>
      )}

      {device === null && link === null && (
        <div className="meeting-body">
          <p className="card-subtitle">
            Connect this recording to a client using the code on their Tovani intake receipt or client page.
          </p>
          <input
            type="text"
            className="control"
            value={code}
            onChange={(event) => setCode(event.target.value)}
            placeholder="XXXX-XXXX"
            autoComplete="off"
            spellCheck={false}
            aria-label="Pairing code"
          />
          <button type="button" className="btn btn-primary" disabled={busy || !nativeAvailable} onClick={connect}>
            Connect
          </button>
        </div>
      )}

      {device !== null && recording === null && (
        <div className="meeting-body">
          <div className="client-context">
            <span className="eyebrow">Recording destination</span>
            <strong>{who}</strong>
          </div>
          <input
            type="text"
            className="control"
            value={title}
            onChange={(event) => setTitle(event.target.value)}
            aria-label="Meeting title"
          />
          <div className="capture-modes">
            <label className="capture-choice">
              <input type="radio" name="capture-mode" checked={mode === "audio"} onChange={() => setMode("audio")} />{" "}
              Audio notes
            </label>
            <label className="capture-choice">
              <input type="radio" name="capture-mode" checked={mode === "video"} onChange={() => setMode("video")} />{" "}
              Video and notes
            </label>
          </div>
          {mode === "video" && (
            <select value={screen} onChange={(event) => setScreen(event.target.value)} aria-label="Screen">
              {screens.map((source) => (
                <option key={source.id} value={source.id}>
                  {source.name}
                </option>
              ))}
            </select>
          )}
          {devices !== null && devices.microphones.length > 0 && (
            <select
              value={microphone}
              onChange={(event) => setMicrophone(event.target.value)}
              aria-label="Microphone"
            >
              {devices.microphones.map((mic) => (
                <option key={mic.id} value={mic.id}>
                  {mic.name}
                </option>
              ))}
            </select>
          )}
          <label>
            <input
              type="checkbox"
              checked={systemAudio}
              disabled={devices !== null && !devices.systemAudioAvailable}
              onChange={(event) => setSystemAudio(event.target.checked)}
            />{" "}
            Include other people's audio (computer sound)
          </label>
          {devices !== null && !devices.systemAudioAvailable && (
            <p className="card-subtitle">
              {devices.platform === "macos"
                ? "Recording the computer's sound is not available on this Mac yet, so only your microphone is recorded."
                : "Recording the computer's sound is not available here, so only your microphone is recorded."}
            </p>
          )}
          <input
            type="text"
            className="control"
            value={watchWindow}
            onChange={(event) => setWatchWindow(event.target.value)}
            placeholder="Stop when this window closes, e.g. Zoom Meeting (optional)"
            aria-label="Meeting window to watch"
          />
          <button type="button" className="btn btn-primary" disabled={busy || !nativeAvailable} onClick={startForm}>
            {busy ? "Starting…" : "Start taking notes"}
          </button>
          <button type="button" className="btn btn-ghost" onClick={disconnect}>
            Disconnect
          </button>
        </div>
      )}

      {recording !== null && (
        <div className="meeting-body">
          <p className="card-subtitle">
            ● Recording for {who}. Tarnel stops by itself when the meeting ends or after a long silence, with a warning
            first.
          </p>
          {warning !== null && (
            <div className="banner">
              {warning}
              <button type="button" className="btn btn-ghost" onClick={keepRecording}>
                Keep recording
              </button>
            </div>
          )}
          <button
            type="button"
            className="btn btn-danger"
            disabled={busy || !nativeAvailable}
            onClick={stopRecording}
          >
            Stop and upload
          </button>
        </div>
      )}

      {typeof message === "string" && message.length > 0 && (
        <p className="meeting-status" role="status" ref={statusLine}>
          {message}
        </p>
      )}
    </section>
  );
}
