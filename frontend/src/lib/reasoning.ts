// How the model's reasoning is shown: tool-call markup dropped, a looping tail cut, the time it took.

/** "0秒", "2.5秒", "3分", "3分5秒". */
export function formatDuration(seconds: number | null | undefined): string {
  const s = Number(seconds ?? 0);
  if (!(s > 0)) return "0秒";
  if (s < 60) return `${s.toFixed(1)}秒`;
  const minutes = Math.floor(s / 60);
  const rest = Math.round(s - minutes * 60);
  return rest === 0 ? `${minutes}分` : `${minutes}分${rest}秒`;
}

/**
 * Models caught in a loop repeat their last words; when the last 200 characters end with a
 * block repeated right before itself (10 to 100 characters, longest first), the text ends
 * before the first copy.
 */
export function cutRepeatedTail(text: string): string {
  const chars = [...text];
  if (chars.length < 20) return text;
  const window = chars.slice(-200);
  const offset = chars.length - window.length;
  for (let size = 100; size >= 10; size--) {
    if (window.length < 2 * size) continue;
    const last = window.slice(-size).join("");
    const before = window.slice(-2 * size, -size).join("");
    if (last === before) return chars.slice(0, offset + window.length - 2 * size).join("");
  }
  return text;
}

export function cleanReasoning(text: string): string {
  const kept = text.split("\n").filter((line) => {
    const t = line.trim();
    return !t.startsWith("<tool_call") && !t.startsWith("</tool_call");
  });
  return cutRepeatedTail(kept.join("\n"));
}

export interface SourceItem {
  title: string;
  snippet: string;
  url: string;
  /** Only web addresses are followed; anything else is listed but not a link. */
  followable: boolean;
}

export function parseSources(json: string): SourceItem[] {
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return [];
  }
  const list = Array.isArray(value) ? value : (value as { results?: unknown })?.results;
  if (!Array.isArray(list)) return [];
  return list.map((r) => {
    const item = (r ?? {}) as Record<string, unknown>;
    const url = String(item.url ?? "");
    return {
      title: String(item.title ?? ""),
      snippet: String(item.snippet ?? item.content ?? ""),
      url,
      followable: /^https?:/i.test(url.trim()),
    };
  });
}
