// A scripted stand-in for the native host's bridge: records every command with its JSON arguments, answers from
// per-command scripts, and delivers events to the callbacks that subscribed.

import { act } from "@testing-library/react";
import { abandoned, stopIfAbandoned, tracked } from "./testScope";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  json: string;
  args: Record<string, unknown>;
}

export interface Deferred {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const defaults: Record<string, unknown> = {
  capture_capabilities: { platform: "linux", permissionGuidance: [], sources: [] },
  list_projects: [],
  meeting_device: null,
  meeting_recording: null,
  meeting_pending_link: null,
  meeting_audio_devices: { microphones: [], systemAudioAvailable: true, platform: "linux" },
};

/** Reject a command the way the host does: with the plain sentence. */
export function fail(sentence: string): Handler {
  return () => {
    throw sentence;
  };
}

export class FakeHost {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (record: unknown) => void>();
  private subscriptions = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  install(): this {
    const g = globalThis as Record<string, unknown>;
    Object.defineProperty(g, "__TARNEL_HOST__", { value: true, configurable: true, writable: false });
    g.__TARNEL_INTERNALS__ = {
      invoke: (cmd: string, args: Record<string, unknown>) => this.invoke(cmd, args),
      transformCallback: (fn: (record: unknown) => void) => {
        const id = this.nextId++;
        this.callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id: number) => {
        this.callbacks.delete(id);
      },
    };
    return this;
  }

  /** Answer `cmd` with a value, or with what a handler returns (a thrown string rejects). */
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  /** Hold the next answers of `cmd` until the test settles them. */
  hold(cmd: string): Deferred[] {
    const pending: Deferred[] = [];
    this.handlers.set(
      cmd,
      () =>
        new Promise((resolve, reject) => {
          pending.push({ resolve, reject });
        }),
    );
    return pending;
  }

  commands(cmd?: string): Call[] {
    return this.calls.filter((call) => !call.cmd.startsWith("plugin:") && (cmd === undefined || call.cmd === cmd));
  }

  listened(): string[] {
    return [...this.subscriptions.values()].map((s) => s.event);
  }

  liveCallbacks(): number {
    return this.callbacks.size;
  }

  /** Deliver an event to every subscribed callback, inside act(). */
  async emit(event: string, payload: unknown): Promise<void> {
    await tracked(() =>
      act(async () => {
        for (const [eventId, sub] of this.subscriptions) {
          if (sub.event !== event) continue;
          this.callbacks.get(sub.handler)?.({ event, id: eventId, payload });
        }
      }),
    );
  }

  private async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const json = JSON.stringify(args);
    this.calls.push({ cmd, json, args: JSON.parse(json) });
    await Promise.resolve();
    if (cmd === "plugin:event|listen") {
      const eventId = this.nextId++;
      this.subscriptions.set(eventId, { event: String(args.event), handler: Number(args.handler) });
      return eventId;
    }
    if (cmd === "plugin:event|unlisten") {
      this.subscriptions.delete(Number(args.eventId));
      return null;
    }
    const handler = this.handlers.get(cmd);
    if (handler) return handler(args);
    if (cmd in defaults) return structuredClone(defaults[cmd]);
    throw `unknown command ${cmd}`;
  }
}

export function removeHost(): void {
  const g = globalThis as Record<string, unknown>;
  delete g.__TARNEL_HOST__;
  delete g.__TARNEL_INTERNALS__;
}

/** Let pending promise chains and React updates settle. */
export async function settle(): Promise<void> {
  // A test given up while it waits here leaves the act() scope at the next turn, closing it normally so React
  // flushes and counts it closed before the clean-up's own act() runs, and then stops.
  await tracked(() =>
    act(async () => {
      for (let i = 0; i < 5 && !abandoned(); i++) await new Promise((resolve) => setTimeout(resolve, 0));
    }),
  );
  stopIfAbandoned();
}
