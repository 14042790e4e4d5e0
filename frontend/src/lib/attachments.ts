// The files a message may carry: kinds, limits and the checks before one is added.
import type { ModelCapabilities } from "./types";

export type Kind = "image" | "audio" | "video" | "pdf" | "text";

export interface KindRule {
  kind: Kind;
  label: string;
  extensions: string[];
  maxMiB: number;
  matchesMime: (mime: string) => boolean;
}

const TEXT_MIMES = new Set([
  "text/plain", "text/markdown", "text/csv", "application/json", "text/html", "text/css", "text/javascript", "application/xml",
]);

export const KINDS: KindRule[] = [
  { kind: "image", label: "图片", maxMiB: 20, extensions: [".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".svg"], matchesMime: (m) => m.startsWith("image/") },
  { kind: "audio", label: "音频", maxMiB: 50, extensions: [".wav", ".mp3", ".ogg", ".flac", ".aac", ".m4a", ".wma"], matchesMime: (m) => m.startsWith("audio/") },
  { kind: "video", label: "视频", maxMiB: 100, extensions: [".mp4", ".webm", ".avi", ".mov", ".mkv", ".wmv", ".flv"], matchesMime: (m) => m.startsWith("video/") },
  {
    kind: "text",
    label: "文本",
    maxMiB: 10,
    extensions: [".txt", ".md", ".csv", ".json", ".xml", ".html", ".css", ".js", ".ts", ".py", ".go", ".java", ".c", ".cpp", ".h", ".rs", ".sh", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".log", ".sql"],
    matchesMime: (m) => TEXT_MIMES.has(m),
  },
  { kind: "pdf", label: "PDF", maxMiB: 50, extensions: [".pdf"], matchesMime: (m) => m === "application/pdf" },
];

/**
 * A file in the composer, not sent yet. A text file is read once into its text; any other file
 * is kept as it is and uploaded at send, so its bytes are never copied into the page. An image
 * has a preview, an object URL its owner revokes once the image is removed or sent.
 */
export type PendingAttachment =
  | { type: "text"; name: string; mime_type: string; data: string }
  | { type: Exclude<Kind, "text">; name: string; mime_type: string; file: File; format?: string; preview?: string };

export const MAX_IMAGES = 4;
const MiB = 1024 * 1024;

export const ruleOf = (kind: Kind) => KINDS.find((k) => k.kind === kind)!;

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

/** The kind by MIME type first, then by extension; null for an unknown file. */
export function kindOf(file: { name: string; type: string }): KindRule | null {
  return KINDS.find((k) => file.type && k.matchesMime(file.type)) ?? KINDS.find((k) => k.extensions.includes(extensionOf(file.name))) ?? null;
}

/** Why the loaded model cannot take this kind, or null when it can. */
export function capabilityProblem(kind: Kind, caps: ModelCapabilities): string | null {
  if (kind === "image" || kind === "audio" || kind === "video") {
    if (!caps.mmproj_loaded) return "多模态投影未加载，无法处理此类型文件";
    if (kind === "image" && !caps.image_input) return "当前模型不支持图片输入";
    if (kind === "audio" && !caps.audio_input) return "当前模型不支持音频输入";
    if (kind === "video" && !caps.video_input) return "当前模型不支持视频输入";
    return null;
  }
  return caps.text_input ? null : "当前模型不支持文本文件输入";
}

/** How the attach menu marks a kind the model cannot take, or "" when usable. */
export function menuMark(kind: Kind, caps: ModelCapabilities): string {
  const problem = capabilityProblem(kind, caps);
  if (!problem) return "";
  return problem.startsWith("多模态投影未加载") ? "未加载mmproj" : "不支持";
}

export function sizeProblem(rule: KindRule, bytes: number): string | null {
  if (bytes <= rule.maxMiB * MiB) return null;
  return `${rule.label}文件大小不能超过 ${rule.maxMiB}MB（当前 ${(bytes / MiB).toFixed(1)}MB）`;
}

/** The MIME type sent with the file. */
export function mimeFor(rule: KindRule, file: { name: string; type: string }): string {
  if (file.type) return file.type;
  switch (rule.kind) {
    case "audio":
      return `audio/${extensionOf(file.name).slice(1)}`;
    case "video":
      return "video/mp4";
    case "pdf":
      return "application/pdf";
    case "text":
      return "text/plain";
    default:
      return "image/png";
  }
}

export function audioFormat(name: string): string {
  return extensionOf(name).slice(1) || "wav";
}

/** The token counter warns from 80 % of the context size. */
export function nearContextLimit(tokens: number, contextSize: number): boolean {
  return contextSize > 0 && tokens >= 0.8 * contextSize;
}
