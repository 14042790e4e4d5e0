// The page's only channel into the application: method calls over POST /api/call, large files
// over POST /api/upload, and the application's events over the server-sent event stream
// /api/events. The session cookie that the first address exchanged for its token authenticates
// all three.

export type EventHandler = (payload: unknown) => void;

/** A file the program holds for a later method call (IngestUpload, SendMessage). */
export interface UploadResult {
  upload_id: string;
  size: number;
}

export interface UploadOptions {
  /** Bytes of the file sent so far, and the file's size. */
  onProgress?: (sent: number, total: number) => void;
  signal?: AbortSignal;
}

/** What the stores need from the bridge; tests hand them a fake of it. */
export interface Bridge {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  upload(blob: Blob, options?: UploadOptions): Promise<UploadResult>;
  on(name: string, handler: EventHandler): () => void;
}

/** Rejects with the application's error text, so callers show it as it is. */
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  let response: Response;
  try {
    response = await fetch("/api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify({ method, args }),
    });
  } catch (err) {
    throw new Error(`${method}: ${String(err)}`);
  }
  const text = await response.text();
  let body: { result?: T; error?: string };
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(text || `${method}: status ${response.status}`);
  }
  if (body.error !== undefined) throw new Error(body.error);
  return body.result as T;
}

/** The error of an upload the caller aborted, named like fetch's so callers can tell it apart. */
export const uploadAborted = () => new DOMException("上传已取消", "AbortError");

/**
 * Sends a file's raw bytes to the program, which keeps them until a method takes them. XHR, not
 * fetch: only XHR reports how much of a request body has been sent. Rejects with the program's
 * error text, or with uploadAborted() once the signal fires.
 */
export function upload(blob: Blob, { onProgress, signal }: UploadOptions = {}): Promise<UploadResult> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(uploadAborted());
    const xhr = new XMLHttpRequest();
    const abort = () => xhr.abort();
    signal?.addEventListener("abort", abort, { once: true });
    const settle = () => signal?.removeEventListener("abort", abort);
    // Same origin, so the session cookie goes with it (withCredentials is for other origins).
    xhr.open("POST", "/api/upload");
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (event) => onProgress?.(event.loaded, blob.size);
    xhr.onload = () => {
      settle();
      try {
        resolve(uploadResultOf(xhr.status, xhr.responseText));
      } catch (err) {
        reject(err);
      }
    };
    xhr.onerror = () => {
      settle();
      reject(new Error("无法连接到程序，文件未能发送"));
    };
    xhr.onabort = () => {
      settle();
      reject(uploadAborted());
    };
    xhr.send(blob);
  });
}

function uploadResultOf(status: number, text: string): UploadResult {
  let body: { result?: UploadResult; error?: string } | null = null;
  try {
    body = JSON.parse(text);
  } catch {
    // not the program's JSON: a proxy's or the server's own page
  }
  if (typeof body?.error === "string") throw new Error(body.error);
  if (status >= 200 && status < 300 && typeof body?.result?.upload_id === "string") return body.result;
  // The HTTP server refuses an oversized body by its length alone, before the program can word it.
  if (status === 413) throw new Error("文件大小超过限制（最大 200 MB）");
  const detail = body === null ? text.trim().slice(0, 200) : "";
  throw new Error(`程序未能接收文件（HTTP ${status}）${detail ? `：${detail}` : ""}`);
}

type Listener = { name: string; handler: EventHandler };

/**
 * One event stream for the whole page, opened with the first listener. Each frame is an
 * event whose SSE type is the event's name and whose data is its argument; a frame of the
 * default type carrying {"name", "payload"} is read too. EventSource reconnects by itself
 * after a network error; a stream the server closed for good (status 4xx) is opened again
 * after a pause, so a restarted bridge is picked up.
 */
class EventStream {
  private listeners = new Set<Listener>();
  private source: EventSource | null = null;
  private named = new Set<string>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private url: string,
    private retryMs = 2000,
  ) {}

  on(name: string, handler: EventHandler): () => void {
    const listener = { name, handler };
    this.listeners.add(listener);
    this.open();
    this.listenFor(name);
    return () => this.listeners.delete(listener);
  }

  private open() {
    if (this.source || this.retryTimer || typeof EventSource === "undefined") return;
    const source = new EventSource(this.url, { withCredentials: true });
    source.onmessage = (event) => this.deliverWrapped(event.data);
    source.onerror = () => {
      if (source.readyState !== EventSource.CLOSED) return;
      this.source = null;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        this.open();
      }, this.retryMs);
    };
    this.source = source;
    const names = [...this.named];
    this.named.clear();
    names.forEach((name) => this.listenFor(name));
  }

  private listenFor(name: string) {
    if (!this.source || this.named.has(name)) return;
    this.named.add(name);
    this.source.addEventListener(name, (event) => this.deliver(name, (event as MessageEvent<string>).data));
  }

  private deliverWrapped(data: string) {
    try {
      const event = JSON.parse(data) as { name?: string; payload?: unknown };
      if (typeof event.name === "string") this.dispatch(event.name, event.payload);
    } catch (err) {
      console.error("event stream: unreadable event", err);
    }
  }

  private deliver(name: string, data: string) {
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch (err) {
      console.error(`event ${name}: unreadable data`, err);
      return;
    }
    this.dispatch(name, payload);
  }

  private dispatch(name: string, payload: unknown) {
    for (const listener of [...this.listeners]) {
      if (listener.name !== name) continue;
      try {
        listener.handler(payload);
      } catch (err) {
        console.error(`event ${name}: handler failed`, err);
      }
    }
  }
}

const events = new EventStream("/api/events");

export const bridge: Bridge = {
  call,
  upload,
  on: (name, handler) => events.on(name, handler),
};
