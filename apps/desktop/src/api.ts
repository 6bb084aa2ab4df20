// The page's view of the back end: the records that cross the boundary, the page side of the host's bridge, and
// the typed command wrappers `desktop` and `meeting`.
//
// Bridge contract with the native host (the host injects both globals before any page script runs):
//
//   window.__TARNEL_HOST__ === true        read-only flag; `isHost()` answers whether it is true.
//   window.__TARNEL_INTERNALS__ = {
//     invoke(cmd: string, args: object, options?: unknown): Promise<unknown>
//         resolves with the command's parsed JSON result; rejects with the plain error sentence as a string
//         value (not an Error).
//     transformCallback(fn: (record: {event: string, id: number, payload: unknown}) => void): number
//         registers fn in the bridge's local table and returns its id.
//     unregisterCallback(id: number): void
//         removes it from the local table.
//     runCallback(id, record)
//         host-internal: the host calls it to deliver an event to callback `id`.
//   }
//
//   Subscribe:   invoke("plugin:event|listen",   {event, target: {kind: "Any"}, handler: <callback id>})
//                resolves with an event id (a number).
//   Unsubscribe: invoke("plugin:event|unlisten", {event, eventId: <that event id>}).
//
// Without a host the globals are missing; `invoke` and `listen` are async, so the resulting TypeError arrives as a
// rejected promise and never as a synchronous throw. The application page relies on that to tell "no host" from a
// command's own failure.

export type CaptureSourceKind = "MONITOR" | "WINDOW" | "CAMERA" | "MICROPHONE" | "SYSTEM_AUDIO";

export interface CaptureSource {
  id: string;
  name: string;
  kind: CaptureSourceKind;
}

export type ProjectStatus = "RECORDING" | "RECOVERABLE" | "READY" | "UPLOADING" | "UPLOADED" | "FAILED";

export interface Project {
  id: string;
  title: string;
  status: ProjectStatus;
  mediaPath: string;
  durationMs: number;
  createdAt: string;
  uploadProgress?: number;
}

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CaptureOptions {
  title: string;
  videoSourceId: string;
  microphoneId?: string;
  systemAudio: boolean;
  width: number;
  height: number;
  frameRate: number;
  quality: number;
  cursor: boolean;
  region?: Region;
}

export type PairingKind = "client_intake" | "staff_client" | "internal_team";

export interface PairInfo {
  serverUrl: string;
  pairingKind: PairingKind;
  clientName?: string | null;
  expiresAt: string;
}

export type CaptureMode = "audio" | "video";

export interface NoteTakerLink {
  code: string;
  mode: CaptureMode;
  title?: string | null;
}

export type MeetingEvent =
  | { kind: "warning"; reason: "inactivity" | "hard_limit" | "signal"; stops_in_ms: number }
  | { kind: "stopped"; meeting_id: string; reason: string }
  | { kind: "finalized"; meeting_id: string }
  | { kind: "failed"; message: string; reauthorize: boolean };

export interface AudioDevice {
  id: string;
  name: string;
}

export interface AudioDevices {
  microphones: AudioDevice[];
  systemAudioAvailable: boolean;
  platform: "linux" | "windows" | "macos";
}

export interface MeetingOptions {
  title: string;
  mode: CaptureMode;
  microphoneId?: string;
  systemAudio: boolean;
  videoSourceId?: string;
  watchWindow?: string;
}

// ---- bridge -------------------------------------------------------------------------------------------------

export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

interface HostInternals {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(fn: (record: EventRecord<unknown>) => void): number;
  unregisterCallback(id: number): void;
}

interface HostGlobals {
  __TARNEL_HOST__?: unknown;
  __TARNEL_INTERNALS__?: HostInternals;
}

// Looked up on every call: the host installs it before the page runs, and tests swap it between cases.
function internals(): HostInternals {
  return (globalThis as HostGlobals).__TARNEL_INTERNALS__ as HostInternals;
}

/** Whether the page runs inside the desktop host. */
export function isHost(): boolean {
  return (globalThis as HostGlobals).__TARNEL_HOST__ === true;
}

/** Sends one command; resolves with its JSON result, rejects with its error sentence (or a TypeError without host). */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await internals().invoke(cmd, args)) as T;
}

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export async function listen<T>(event: string, handler: (record: EventRecord<T>) => void): Promise<UnlistenFn> {
  const bridge = internals();
  const id = bridge.transformCallback(handler as (record: EventRecord<unknown>) => void);
  let eventId: unknown;
  try {
    eventId = await bridge.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
  } catch (error) {
    // The host never heard of this callback; keep the local table from growing.
    bridge.unregisterCallback(id);
    throw error;
  }
  return async () => {
    bridge.unregisterCallback(id);
    await bridge.invoke("plugin:event|unlisten", { event, eventId });
  };
}

// ---- command wrappers ---------------------------------------------------------------------------------------

export const desktop = {
  capabilities: () =>
    invoke<{ platform: string; permissionGuidance: string[]; sources: CaptureSource[] }>("capture_capabilities"),
  projects: () => invoke<Project[]>("list_projects"),
  start: (options: CaptureOptions) => invoke<Project>("start_recording", { options }),
  pause: () => invoke<null>("pause_recording"),
  resume: () => invoke<null>("resume_recording"),
  stop: () => invoke<Project>("stop_recording"),
  remove: (projectId: string) => invoke<null>("delete_project", { projectId }),
  reveal: (projectId: string) => invoke<null>("reveal_project", { projectId }),
  installUpdate: () => invoke<null>("install_update"),
};

export const meeting = {
  pair: (code: string) => invoke<PairInfo>("meeting_pair", { code }),
  device: () => invoke<PairInfo | null>("meeting_device"),
  unpair: () => invoke<null>("meeting_unpair"),
  start: (options: MeetingOptions) => invoke<string>("meeting_start", { options }),
  keep: () => invoke<null>("meeting_signal", { action: "keep" }),
  stop: () => invoke<null>("meeting_signal", { action: "stop" }),
  recording: () => invoke<string | null>("meeting_recording"),
  pendingLink: () => invoke<NoteTakerLink | null>("meeting_pending_link"),
  audioDevices: () => invoke<AudioDevices>("meeting_audio_devices"),
};

/** A failure as the page shows it: a command's error sentence unchanged, anything else as its message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
