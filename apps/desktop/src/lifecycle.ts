// Which meeting the window shows as recording, and the meeting panel's two start sequences.
//
// A meeting's "stopped" event can arrive before `meeting_start` has answered with its id. The reducer remembers
// the last stops so that such a late "started" is ignored and the window never shows a meeting that has ended.

import type { MeetingOptions, NoteTakerLink, PairInfo } from "./api";

export interface Lifecycle {
  readonly recording: string | null;
  readonly ended: readonly string[];
}

export type LifecycleAction = { type: "started"; id: string } | { type: "stopped"; id: string };

export const initialLifecycle: Lifecycle = { recording: null, ended: [] };

// Only stops that race with a start matter, and a start answers within seconds of its meeting's beginning.
const ENDED_WINDOW = 20;

export function lifecycle(state: Lifecycle, action: LifecycleAction): Lifecycle {
  switch (action.type) {
    case "started":
      if (state.ended.includes(action.id)) return state;
      return { recording: action.id, ended: state.ended };
    case "stopped":
      return {
        recording: state.recording === action.id ? null : state.recording,
        ended: [...state.ended.slice(-(ENDED_WINDOW - 1)), action.id],
      };
    default:
      return state;
  }
}

export interface StartDeps {
  start: (options: MeetingOptions) => Promise<string>;
  dispatch: (action: LifecycleAction) => void;
}

export interface LinkStartDeps extends StartDeps {
  pair: (code: string) => Promise<PairInfo>;
  onPaired: (info: PairInfo, link: NoteTakerLink) => void;
}

export async function startFromForm(deps: StartDeps, options: MeetingOptions): Promise<void> {
  const id = await deps.start(options);
  deps.dispatch({ type: "started", id });
}

/** Pair with the request's code, record the pairing, and only then start. */
export async function startFromLink(deps: LinkStartDeps, link: NoteTakerLink, options: MeetingOptions): Promise<void> {
  const info = await deps.pair(link.code);
  deps.onPaired(info, link);
  const id = await deps.start(options);
  deps.dispatch({ type: "started", id });
}
