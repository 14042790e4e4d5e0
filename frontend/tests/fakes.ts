// A bridge whose methods answer from a table, recording every call, and a notifier that
// records toasts and dialogs.
import { createApi } from "../src/lib/api";
import type { Bridge, EventHandler } from "../src/lib/bridge";
import type { Notifier, ToastKind } from "../src/lib/stores/ui.svelte";

export type Handler = (...args: any[]) => unknown;

export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Array<[string, unknown[]]> = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const bridge: Bridge = {
    async call<T>(method: string, ...args: unknown[]): Promise<T> {
      calls.push([method, args]);
      const handler = handlers[method];
      return (handler ? await handler(...args) : null) as T;
    },
    on(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(handler);
      return () => listeners.get(name)!.delete(handler);
    },
  };
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((h) => h(payload));
  const callsOf = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a);
  const listenerCount = () => [...listeners.values()].reduce((n, s) => n + s.size, 0);
  return { bridge, api: createApi(bridge), calls, callsOf, emit, handlers, listenerCount };
}

export function recordingNotifier() {
  const toasts: Array<{ kind: ToastKind; text: string; ms?: number }> = [];
  const alerts: Array<{ title: string; text: string; button: string }> = [];
  const notifier: Notifier = {
    toast: (kind, text, ms) => toasts.push({ kind, text, ms }),
    alert: (title, text, button) => alerts.push({ title, text, button }),
  };
  return { notifier, toasts, alerts };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
