// Renders an answer while it arrives without redoing the whole text per token. The text up to
// its last blank line outside code fences and display maths is stable: it only ever grows, so
// each newly stable stretch is rendered once and appended (with its own sanitising), and the
// page keeps the DOM (and drawn diagrams) of what came before. Only the tail after it is
// rendered again. Renders are spaced by the text's length, and while one runs only the newest
// text waits.
import { sanitizeHtml } from "./sanitize";

export type RawRender = (text: string) => Promise<string>;

/** What changed in the stable part: HTML to append, or HTML replacing all of it. */
export type StableUpdate = { append: string } | { replace: string } | null;

export function throttleFor(length: number): number {
  if (length > 10_000) return 200;
  if (length > 2_000) return 120;
  return 80;
}

/**
 * Index just past the last blank line that is not inside a code fence or a $$ block, or 0.
 * Cutting there never splits a block that Markdown would read as one.
 */
export function stableEnd(text: string): number {
  let end = 0;
  let fence = "";
  let inMath = false;
  let at = 0;
  let previousBlank = false;
  for (const line of text.split("\n")) {
    const next = at + line.length + 1;
    const trimmed = line.trim();
    const marker = trimmed.match(/^(`{3,}|~{3,})/)?.[1];
    if (fence) {
      if (marker && marker[0] === fence[0] && marker.length >= fence.length && trimmed === marker) fence = "";
    } else if (marker) {
      fence = marker;
    } else if (trimmed === "$$") {
      inMath = !inMath;
    } else if (trimmed === "" && !inMath && at > 0 && !previousBlank && next <= text.length) {
      end = next;
    }
    previousBlank = trimmed === "";
    at = next;
  }
  return end;
}

export class StreamingRenderer {
  private stableText = "";
  private waiting: string | null = null;
  private running = false;
  private lastStart = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  /** How many stretches of stable text were rendered; tests and the benchmark read it. */
  stableRenders = 0;

  constructor(
    private render: RawRender,
    private show: (stable: StableUpdate, tailHtml: string) => void,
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

  private async stableUpdate(stable: string): Promise<StableUpdate> {
    if (stable === this.stableText) return null;
    const grows = stable.startsWith(this.stableText);
    const stretch = grows ? stable.slice(this.stableText.length) : stable;
    const html = stretch ? this.clean(await this.render(stretch)) : "";
    this.stableText = stable;
    this.stableRenders++;
    return grows ? { append: html } : { replace: html };
  }

  private async run() {
    const text = this.waiting;
    if (text === null || this.closed) return;
    this.waiting = null;
    this.running = true;
    this.lastStart = Date.now();
    try {
      const cut = stableEnd(text);
      const stable = await this.stableUpdate(text.slice(0, cut));
      const tail = text.slice(cut);
      const tailHtml = tail ? this.clean(await this.render(tail)) : "";
      if (!this.closed) this.show(stable, tailHtml);
    } catch {
      this.stableText = "";
      if (!this.closed) this.show({ replace: "" }, `<p>${text.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]!)}</p>`);
    } finally {
      this.running = false;
      this.schedule();
    }
  }
}
