// The engine console's lines: the newest 1000 server:log lines, and a frozen copy while paused.

export const MAX_LINES = 1000;

export type LineStyle = "error" | "warning" | "success" | "plain";

export function lineStyle(line: string): LineStyle {
  const lower = line.toLowerCase();
  if (/error|failed|exception/.test(lower)) return "error";
  if (lower.includes("warn")) return "warning";
  if (/loaded|ready|listening/.test(lower)) return "success";
  return "plain";
}

export class ConsoleStore {
  lines = $state<string[]>([]);
  paused = $state(false);
  private frozen = $state<string[]>([]);

  /** What the console shows: the lines as they were when paused, else all of them. */
  get shown(): string[] {
    return this.paused ? this.frozen : this.lines;
  }

  add(line: string) {
    const next = this.lines.length >= MAX_LINES ? this.lines.slice(this.lines.length - MAX_LINES + 1) : this.lines;
    next.push(line);
    this.lines = next;
  }

  setPaused(paused: boolean) {
    if (paused) this.frozen = [...this.lines];
    this.paused = paused;
  }

  clear() {
    this.lines = [];
    this.frozen = [];
  }
}
