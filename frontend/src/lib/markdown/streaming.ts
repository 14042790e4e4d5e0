// Renders an answer while it arrives without redoing the whole text per token: the part up to
// the last blank line is stable and its HTML is cached; only the tail is rendered again. Renders
// are spaced by the text's length, and while one runs only the newest text waits.
import { sanitizeHtml } from "./sanitize";

export type RawRender = (text: string) => Promise<string>;

export function throttleFor(length: number): number {
  if (length > 10_000) return 200;
  if (length > 2_000) return 120;
  return 80;
}

/** Index just past the last blank line, or 0. */
export function stableEnd(text: string): number {
  const at = text.lastIndexOf("\n\n");
  return at < 0 ? 0 : at + 2;
}

export class StreamingRenderer {
  private stableText = "";
  private waiting: string | null = null;
  private running = false;
  private lastStart = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  /** How many times the stable part was rendered; the benchmark and tests read it. */
  stableRenders = 0;

  constructor(
    private render: RawRender,
    /** stableHtml is null when the stable part did not change since the last call. */
    private show: (stableHtml: string | null, tailHtml: string) => void,
    private clean: (html: string) => string = sanitizeHtml,
  ) {}

  update(text: string) {
    this.waiting = text;
    this.schedule();
  }

  close() {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
  }

  private schedule() {
    if (this.running || this.timer || this.waiting === null || this.closed) return;
    const wait = Math.max(0, this.lastStart + throttleFor(this.waiting.length) - Date.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, wait);
  }

  private async run() {
    const text = this.waiting;
    if (text === null || this.closed) return;
    this.waiting = null;
    this.running = true;
    this.lastStart = Date.now();
    try {
      const cut = stableEnd(text);
      const stable = text.slice(0, cut);
      let stableHtml: string | null = null;
      if (stable !== this.stableText) {
        stableHtml = stable ? this.clean(await this.render(stable)) : "";
        this.stableText = stable;
        this.stableRenders++;
      }
      const tail = text.slice(cut);
      const tailHtml = tail ? this.clean(await this.render(tail)) : "";
      if (!this.closed) this.show(stableHtml, tailHtml);
    } catch {
      this.stableText = "";
      if (!this.closed) this.show("", `<p>${text.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]!)}</p>`);
    } finally {
      this.running = false;
      this.schedule();
    }
  }
}
