// Small records of the hub's models and downloads, each test changing only what it is about.
import type { HubModel, ModelDownload, RecommendedModel } from "../src/lib/hub";

export function hubModel(change: Partial<HubModel> = {}): HubModel {
  return {
    name: "Qwen3-8B-Q4_K_M.gguf",
    quantization: "Q4_K_M",
    size: 5_000_000_000,
    parts: 1,
    files: ["Qwen3-8B-Q4_K_M.gguf"],
    projector: "",
    projector_size: 0,
    ...change,
  };
}

export function recommendedModel(change: Partial<RecommendedModel> = {}): RecommendedModel {
  return {
    id: "chat-medium",
    role: "chat",
    title: "Qwen3 8B",
    purpose: "日常问答",
    repository: "Qwen/Qwen3-8B-GGUF",
    quantization: "Q4_K_M",
    memory_mb: 7168,
    available: true,
    unavailable_reason: "",
    model: hubModel(),
    size: 5_000_000_000,
    fit: "memory",
    recommended: false,
    downloaded: false,
    ...change,
  };
}

export function modelDownload(change: Partial<ModelDownload> = {}): ModelDownload {
  return {
    id: "d1",
    repository: "Qwen/Qwen3-8B-GGUF",
    name: "Qwen3-8B-Q4_K_M.gguf",
    role: "chat",
    state: "downloading",
    done: 0,
    total: 5_000_000_000,
    speed: 0,
    eta_seconds: -1,
    error: "",
    model_name: "",
    offer: "",
    path: "",
    ...change,
  };
}
