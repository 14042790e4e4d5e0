// A bridge whose methods answer from a table, recording every call, and a notifier that
// records toasts and dialogs.
import { createApi } from "../src/lib/api";
import { uploadAborted, type Bridge, type EventHandler, type UploadOptions, type UploadResult } from "../src/lib/bridge";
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
    // Recorded as a call named "upload"; without a handler every file gets the next id up1, up2, ….
    async upload(blob, options = {}) {
      calls.push(["upload", [blob, options]]);
      const handler = handlers.upload;
      if (handler) return (await handler(blob, options)) as UploadResult;
      return { upload_id: `up${callsOf("upload").length}`, size: blob.size };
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

/**
 * An upload handler that stays under way until the test says: `progress` reports bytes sent,
 * `finish` hands over the id, and an abort of the caller's signal rejects it as the real one does.
 */
export function heldUpload() {
  let current: { blob: Blob; options: UploadOptions; resolve: (r: UploadResult) => void } | null = null;
  const handler = (blob: Blob, options: UploadOptions) =>
    new Promise<UploadResult>((resolve, reject) => {
      current = { blob, options, resolve };
      options.signal?.addEventListener("abort", () => reject(uploadAborted()));
    });
  const held = () => {
    if (!current) throw new Error("no upload under way");
    return current;
  };
  return {
    handler,
    progress: (sent: number) => held().options.onProgress?.(sent, held().blob.size),
    finish: (uploadId: string) => held().resolve({ upload_id: uploadId, size: held().blob.size }),
  };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
