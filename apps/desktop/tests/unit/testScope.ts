// Vitest gives up on a test that outlives its time limit, but it cannot stop the test's body: the body goes on
// beside the tests that follow, in the same document and the same React. If it holds an act() scope while a
// later test opens one, the two close out of order and React is left counting one scope open for good, so no
// later render in the file commits and every following test fails. Each test body therefore runs with its own
// abort signal in reach (through the async context, which a body outliving its test keeps), the helpers that
// wait stop such a body at its next step, and the clean-up after a test waits until its waits have ended.

import { AsyncLocalStorage } from "node:async_hooks";

const scope = new AsyncLocalStorage<AbortSignal>();
let openWaits = 0;

export function runInTestScope<T>(signal: AbortSignal, body: () => T): T {
  return scope.run(signal, body);
}

/** True when the test this code runs for has already been given up (timed out). */
export function abandoned(): boolean {
  return scope.getStore()?.aborted ?? false;
}

/** Throw when the test this code runs for has been given up, so its body ends here. */
export function stopIfAbandoned(): void {
  const signal = scope.getStore();
  if (signal?.aborted) throw new Error("test already given up; its body stops here", { cause: signal.reason });
}

/** Run a wait (an act() scope, a user action) so the clean-up after the test can wait for it to end. */
export async function tracked<T>(wait: () => Promise<T>): Promise<T> {
  stopIfAbandoned();
  openWaits++;
  try {
    return await wait();
  } finally {
    openWaits--;
  }
}

/** Resolve once no tracked wait is open; an abandoned test's waits end at their next step. */
export async function waitsEnded(): Promise<void> {
  while (openWaits > 0) await new Promise((resolve) => setTimeout(resolve, 1));
}
