// The knowledge-base page's records and the rules it applies before calling the program: how
// sizes, dates, file kinds and a task's progress are shown, what may be uploaded, and which
// retrieval settings the program accepts.
import type { ModelOption } from "./types";

export interface KnowledgeBase {
  name: string;
  dim: number;
  vector_count: number;
}

export interface KnowledgeDocument {
  id: string;
  collection: string;
  file_name: string;
  file_size: number;
  mime_type: string;
  chunk_count: number;
  ingested_at: string; // RFC 3339
  tags?: string[];
  embedding_model?: string;
  /** Embedded by another model than the one now in force: found by keyword only until re-embedded. */
  embedding_stale?: boolean;
}

/** A rag:progress event: chunks of one document embedded and stored so far. */
export interface RagProgress {
  task_id: string;
  collection: string;
  file_name: string;
  stage: string;
  done: number;
  total: number;
}

/** The event's progress when it belongs to the task, else null. */
export function progressFor(taskId: string, payload: unknown): RagProgress | null {
  const p = payload as Partial<RagProgress> | null;
  if (!p || p.task_id !== taskId) return null;
  return {
    task_id: taskId,
    collection: String(p.collection ?? ""),
    file_name: String(p.file_name ?? ""),
    stage: String(p.stage ?? ""),
    done: Number(p.done) || 0,
    total: Number(p.total) || 0,
  };
}

export const reembedTaskId = (collection: string) => `reembed:${collection}`;

/**
 * Where a file or a re-embedding stands: its bytes going to the program, the program reading and
 * splitting it (nothing to count yet), or its chunks being embedded.
 */
export type TaskStep =
  | { stage: "sending"; sent: number; total: number }
  | { stage: "processing" }
  | { stage: "embedding"; done: number; total: number };

const MiB = 1024 * 1024;

export function stepText(step: TaskStep): string {
  switch (step.stage) {
    case "sending":
      return `上传中 ${(step.sent / MiB).toFixed(1)} / ${(step.total / MiB).toFixed(1)} MB`;
    case "processing":
      return "解析中…";
    case "embedding":
      return `嵌入中 ${step.done} / ${step.total} 分块`;
  }
}

/** How far the step is, from 0 to 1, or null when it cannot be told. */
export function stepFraction(step: TaskStep): number | null {
  if (step.stage === "sending") return step.total > 0 ? step.sent / step.total : null;
  if (step.stage === "embedding") return step.total > 0 ? step.done / step.total : null;
  return null;
}

export const DEFAULT_KNOWLEDGE_BASE = "default";

/** The retrieval settings the page edits, with the values used until the record is read. */
export interface RetrievalSettings {
  topK: number;
  minScore: number;
  chunkSize: number;
  chunkOverlap: number;
}

export const DEFAULT_RETRIEVAL: RetrievalSettings = { topK: 3, minScore: 0.3, chunkSize: 512, chunkOverlap: 64 };

export const RANGES = {
  topK: { min: 1, max: 10, step: 1 },
  minScore: { min: 0, max: 1, step: 0.05 },
  chunkSize: { min: 128, max: 4096, step: 64 },
  chunkOverlap: { min: 0, max: 512, step: 16 },
} as const;

export const RECOMMENDED_EMBEDDING_MODELS = ["nomic-embed-text", "bge-base-en-v1.5", "bge-large-zh-v1.5"];

export const UPLOAD_ACCEPT =
  ".txt,.md,.csv,.json,.xml,.html,.pdf,.docx,.yaml,.yml,.toml,.go,.py,.js,.ts,.java,.c,.cpp,.h,.rs,.sh,.rb,.php,.swift,.kt,.sql,.log,.ini,.cfg";

export const MAX_UPLOAD_BYTES = 200 * MiB;

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const ICONS: Record<string, string> = {
  pdf: "📕",
  doc: "📘",
  docx: "📘",
  md: "📝",
  txt: "📃",
  csv: "📊",
  json: "⚙️",
  xml: "📋",
  html: "🌐",
  yaml: "📑",
  yml: "📑",
  toml: "📑",
  ini: "📑",
  cfg: "📑",
  go: "🔷",
  py: "🐍",
  js: "💛",
  ts: "💙",
  java: "☕",
  c: "🔧",
  cpp: "🔧",
  h: "📌",
  rs: "🦀",
  sh: "💻",
  rb: "💎",
  php: "🐘",
  swift: "🍎",
  kt: "🟣",
  sql: "🗄️",
  log: "📜",
};

export function fileIcon(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const extension = dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
  return Object.hasOwn(ICONS, extension) ? ICONS[extension] : "📄";
}

/** The ingestion time in the local Chinese date-time form; an unreadable time is shown as sent. */
export function formatIngestedAt(rfc3339: string): string {
  const time = new Date(rfc3339);
  return Number.isNaN(time.getTime()) ? rfc3339 : time.toLocaleString("zh-CN");
}

/** Why a file cannot be uploaded, or null when it may be. */
export function uploadRefusal(file: { size: number }): string | null {
  return file.size > MAX_UPLOAD_BYTES ? "文件大小不能超过 200MB" : null;
}

// The document types the program accepts by MIME type. It judges every file by its extension
// first and checks a MIME type only when one is sent; browsers name code files with types it
// does not know (".ts" as "video/mp2t", ".js" as "text/javascript", ".go" as nothing), so
// sending those, or a generic "application/octet-stream", would make it refuse files whose
// extension it accepts.
const PROGRAM_MIME_TYPES = new Set([
  "text/plain",
  "text/markdown",
  "text/csv",
  "application/json",
  "application/xml",
  "text/xml",
  "text/html",
  "text/yaml",
  "application/x-yaml",
  "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
]);

/** The MIME type to send for a file: the browser's when the program knows it, else none. */
export function uploadMimeType(browserType: string): string {
  return PROGRAM_MIME_TYPES.has(browserType) ? browserType : "";
}

/** The largest overlap the program accepts for a chunk size: one step below it. */
export function maxOverlap(chunkSize: number): number {
  return Math.max(0, Math.min(RANGES.chunkOverlap.max, chunkSize - RANGES.chunkOverlap.step));
}

/** The record's retrieval settings, with the defaults for what it leaves out. */
export function retrievalFromConfig(config: Partial<Record<string, unknown>>): RetrievalSettings {
  // The program reads a missing or non-positive count or size as its default, and so does the page.
  const positive = (key: string, fallback: number) => {
    const value = config[key];
    return typeof value === "number" && value > 0 ? value : fallback;
  };
  const chunkSize = positive("rag_chunk_size", DEFAULT_RETRIEVAL.chunkSize);
  const overlap = typeof config.rag_chunk_overlap === "number" ? config.rag_chunk_overlap : DEFAULT_RETRIEVAL.chunkOverlap;
  return {
    topK: positive("rag_top_k", DEFAULT_RETRIEVAL.topK),
    minScore: typeof config.rag_min_score === "number" ? config.rag_min_score : DEFAULT_RETRIEVAL.minScore,
    chunkSize,
    chunkOverlap: Math.min(overlap, maxOverlap(chunkSize)),
  };
}

/** The embedding model as the page edits it: picked from the engine's list or typed. */
export interface EmbeddingChoice {
  listed: string;
  typed: string;
}

/** A configured name goes into the list choice when the engine has it, else into the typed field. */
export function embeddingChoiceFor(model: string, available: ModelOption[]): EmbeddingChoice {
  return available.some((m) => m.name === model) ? { listed: model, typed: "" } : { listed: "", typed: model };
}

export function chosenEmbeddingModel(choice: EmbeddingChoice): string {
  return (choice.listed || choice.typed).trim();
}

/**
 * A warning for a typed name the engine has no model for: the program refuses such a name when a
 * document is uploaded, so the user learns it before saving.
 */
export function unknownEmbeddingWarning(typed: string, available: ModelOption[]): string {
  const name = typed.trim();
  if (!name || available.some((m) => m.name === name)) return "";
  return `⚠ 引擎中没有名为「${name}」的模型，上传文档将失败`;
}
