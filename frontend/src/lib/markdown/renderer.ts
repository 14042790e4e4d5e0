// Markdown rendering for the page: in the worker when it can be started, else in the page
// itself (the renderer module is then loaded on first use). The result is sanitised here.
import { sanitizeHtml } from "./sanitize";

type Pending = { resolve: (html: string) => void; reject: (err: Error) => void };

let worker: Worker | null | undefined;
const pending = new Map<number, Pending>();
let nextId = 1;

function startWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (event: MessageEvent<{ id: number; html?: string; error?: string }>) => {
      const waiting = pending.get(event.data.id);
      if (!waiting) return;
      pending.delete(event.data.id);
      if (event.data.error !== undefined) waiting.reject(new Error(event.data.error));
      else waiting.resolve(event.data.html ?? "");
    };
    worker.onerror = () => failWorker();
  } catch {
    worker = null;
  }
  return worker;
}

// A broken worker is given up for the page's life; what it still owed is rendered here.
function failWorker() {
  worker?.terminate();
  worker = null;
  const owed = [...pending.values()];
  pending.clear();
  owed.forEach((p) => p.reject(new Error("render worker failed")));
}

async function renderInPage(text: string): Promise<string> {
  const { renderMarkdown } = await import("./render");
  return renderMarkdown(text);
}

/** Unsanitised HTML of one Markdown text. */
export async function renderRaw(text: string): Promise<string> {
  const w = startWorker();
  if (!w) return renderInPage(text);
  const id = nextId++;
  try {
    return await new Promise<string>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      w.postMessage({ id, text });
    });
  } catch {
    return renderInPage(text);
  }
}

export function escapeText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

/** Safe HTML of one Markdown text; a failure shows the text escaped. */
export async function renderSafe(text: string): Promise<string> {
  try {
    return sanitizeHtml(await renderRaw(text));
  } catch {
    return `<p>${escapeText(text)}</p>`;
  }
}
