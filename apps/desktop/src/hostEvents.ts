// Subscriptions to the back end's events for the life of a component.

import { useEffect, useLayoutEffect, useRef } from "react";
import { listen, type UnlistenFn } from "./api";

/**
 * Subscribes `handler` to the back-end event and answers the function that ends the subscription. It never
 * fails: without a host, or when the host refuses, there is nothing to end and the answer is a no-op.
 */
export async function safeListen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> {
  try {
    return await listen(event, (record) => handler(record.payload));
  } catch {
    return async () => {};
  }
}

/**
 * Listens to `event` from mount to unmount and hands each payload to the latest `handler`, so the handler may
 * read the render's state. The subscription is asked for once, in effect order (a component's subscriptions go
 * out in the order of its calls), and ended exactly once: at unmount, or as soon as its registration completes
 * when that comes later. No payload reaches the handler after unmount.
 */
export function useHostEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let mounted = true;
    const subscription = safeListen(event, (payload) => {
      if (mounted) latest.current(payload as T);
    });
    return () => {
      mounted = false;
      void subscription.then((unlisten) => unlisten().catch(() => {}));
    };
  }, [event]);
}
