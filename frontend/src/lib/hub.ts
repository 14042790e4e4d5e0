// Models from the hub as the program describes them: the models it recommends for this machine,
// repositories found by a search and the model files they offer, the download queue, and the
// models downloaded into the application's folder. Beside the records, the rules the views share.
import type { Config } from "./config";
import { formatBytes, formatEta, formatSpeed, percentOf } from "./format";

export type ModelRole = "chat" | "embedding" | "reranker";
/** Runs on the GPU (RPC workers included), runs from RAM, or needs more than this machine has. */
export type ModelFit = "gpu" | "memory" | "too_large";
export type DownloadState = "queued" | "downloading" | "done" | "failed" | "cancelled";

/** One model file of a repository; a split model is one entry named by its first part. */
export interface HubModel {
  name: string;
  /** "Q4_K_M", or "" when the name tells none. */
  quantization: string;
  /** Bytes of all parts together. */
  size: number;
  parts: number;
  files: string[];
  /** A vision projector offered with it, or "". */
  projector: string;
  projector_size: number;
}

export interface HubRepository {
  id: string;
  downloads: number;
  likes: number;
  /** The hub serves it only with an access token. */
  gated: boolean;
}

export interface RecommendedModel {
  id: string;
  role: ModelRole;
  title: string;
  purpose: string;
  repository: string;
  quantization: string;
  memory_mb: number;
  /** The hub answered and has a matching file; else unavailable_reason says why in words. */
  available: boolean;
  unavailable_reason: string;
  model: HubModel | null;
  /** Bytes of the model, 0 when unavailable. */
  size: number;
  fit: ModelFit;
  /** The single best fit among the chat models. */
  recommended: boolean;
  downloaded: boolean;
}

export interface DownloadRequest {
  repository: string;
  name: string;
  with_projector: boolean;
  role: ModelRole;
}

export interface ModelDownload {
  id: string;
  repository: string;
  name: string;
  role: ModelRole;
  state: DownloadState;
  done: number;
  total: number;
  /** Bytes per second, 0 when unknown. */
  speed: number;
  /** -1 when unknown. */
  eta_seconds: number;
  error: string;
  /** Once done: the model's name in the picker. */
  model_name: string;
  /** Once done: the knowledge-base role to offer, or "". */
  offer: "" | "embedding" | "reranker";
  /** Once done: the main file's path. */
  path: string;
  /** Once done: why no knowledge-base role is offered (a reranker without the head it needs). */
  note?: string;
}

/** A model in the application's own models folder; repository is "" for one not from the hub. */
export interface DownloadedModel {
  model_name: string;
  path: string;
  size: number;
  repository: string;
}

export const FIT_LABELS: Record<ModelFit, string> = {
  gpu: "可在显卡上运行",
  memory: "可在内存中运行",
  too_large: "本机内存不足",
};

export const ROLE_LABELS: Record<ModelRole, string> = {
  chat: "对话",
  embedding: "嵌入",
  reranker: "重排序",
};

export const STATE_LABELS: Record<DownloadState, string> = {
  queued: "等待下载",
  downloading: "正在下载",
  done: "已完成",
  failed: "下载失败",
  cancelled: "已取消",
};

export const ROLE_OFFER_LABELS: Record<"embedding" | "reranker", string> = {
  embedding: "设为嵌入模型",
  reranker: "设为重排序模型",
};

/** Still to run or running: it can be cancelled. */
export function isActive(download: ModelDownload): boolean {
  return download.state === "queued" || download.state === "downloading";
}

/** The chat model to offer first: the recommended one, else the first the hub has. */
export function featuredChatModel(models: readonly RecommendedModel[]): RecommendedModel | null {
  const chat = models.filter((m) => m.role === "chat" && m.available && m.model);
  return chat.find((m) => m.recommended) ?? chat[0] ?? null;
}

/**
 * The download of a recommended model. A chat model takes its vision projector along when the
 * repository offers one, so images work without a second download.
 */
export function recommendedRequest(model: RecommendedModel): DownloadRequest | null {
  if (!model.available || !model.model) return null;
  return {
    repository: model.repository,
    name: model.model.name,
    with_projector: model.role === "chat" && model.model.projector !== "",
    role: model.role,
  };
}

/** Bytes a recommended model's download brings, its projector included when it comes along. */
export function recommendedSize(model: RecommendedModel): number {
  const request = recommendedRequest(model);
  return model.size + (request?.with_projector ? (model.model?.projector_size ?? 0) : 0);
}

/**
 * The role a repository's models most likely have, from its name: a search finds chat models
 * mostly, and an embedding or reranker model downloaded as such is offered for the knowledge base.
 */
export function roleOfRepository(repository: string): ModelRole {
  if (/rerank/i.test(repository)) return "reranker";
  if (/embed/i.test(repository)) return "embedding";
  return "chat";
}

/** What the one button of a model offers, given the latest download of it. */
export type OfferStep = "start" | "running" | "resume" | "retry" | "done";

/** `downloaded`: the file is in the models folder already (from an earlier run). */
export function offerStep(latest: ModelDownload | null | undefined, downloaded = false): OfferStep {
  switch (latest?.state) {
    case "queued":
    case "downloading":
      return "running";
    case "cancelled":
      // The partial file is kept: a new request continues it.
      return "resume";
    case "failed":
      return "retry";
    case "done":
      return "done";
    default:
      return downloaded ? "done" : "start";
  }
}

/** The button's words for a step that has one; `start` differs between the views. */
export function offerLabel(step: OfferStep, start = "下载"): string {
  if (step === "resume") return "继续下载";
  if (step === "retry") return "重新下载";
  return start;
}

/** Why no model can be offered for download: the hub was not reached, or lacks them all. */
export function noOfferText(models: readonly RecommendedModel[] | null, error: string): string {
  if (error) return "暂时无法连接模型中心，可以按下面的方法手动添加模型。";
  const reason = models?.find((m) => m.role === "chat" && !m.available)?.unavailable_reason;
  return reason ? `模型中心暂时无法提供推荐模型：${reason}` : "模型中心暂时无法提供推荐模型。";
}

/** The configuration change that puts a finished download into its knowledge-base role. */
export function roleChange(download: ModelDownload): Partial<Config> | null {
  if (download.state !== "done") return null;
  if (download.offer === "embedding") return { embedding_model: download.model_name };
  if (download.offer === "reranker") return { reranker_model_path: download.path };
  return null;
}

/** A repository path's or a file path's last part. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? "";
}

/** The same model file of the same repository. */
export function sameModel(a: { repository: string; name: string }, b: { repository: string; name: string }): boolean {
  return a.repository === b.repository && a.name === b.name;
}

export function downloadPercent(download: ModelDownload): number {
  return download.state === "done" ? 100 : percentOf(download.done, download.total);
}

/** "42% · 1.2 GB / 3 GB · 3.1 MB/s · 剩余约 3 分钟"; speed and time left only once known. */
export function progressText(download: ModelDownload): string {
  const parts = [`${downloadPercent(download)}%`];
  if (download.total > 0) parts.push(`${formatBytes(download.done)} / ${formatBytes(download.total)}`);
  const speed = formatSpeed(download.speed);
  if (speed) parts.push(speed);
  const eta = formatEta(download.eta_seconds);
  if (eta) parts.push(`剩余${eta}`);
  return parts.join(" · ");
}
