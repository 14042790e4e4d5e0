// The page's only channel into the application: method calls over POST /api/call and the
// application's events over the server-sent event stream /api/events. The session cookie that
// the first address exchanged for its token authenticates both.

export type EventHandler = (payload: unknown) => void;

/** What the stores need from the bridge; tests hand them a fake of it. */
export interface Bridge {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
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
  on: (name, handler) => events.on(name, handler),
};
