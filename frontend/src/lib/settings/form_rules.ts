// Rules of the settings page that do not depend on the view: which members it saves, the choices
// it offers for the loaded model and hardware, and where a refusal of the program belongs.
import type { Config } from "../config";

/** Members whose change makes the page modified and schedules a save. */
export const WATCHED_KEYS = [
  "model_path", "llama_server_path", "api_base", "port", "context_size", "temperature", "top_p", "top_k",
  "repeat_penalty", "mmproj_auto", "mmproj_offload", "kv_unified", "cache_idle_slots", "cache_ram",
  "image_min_tokens", "image_max_tokens", "fit_target", "fit_ctx", "system_prompt", "chat_background",
  "chat_background_opacity", "user_avatar", "ai_avatar", "search_mode", "thinking_enabled",
  "thinking_soft_switch", "sleep_idle_seconds", "models_max", "rag_enabled", "rag_active_kb", "rag_top_k",
  "rag_min_score", "rag_chunk_size", "rag_chunk_overlap", "embedding_model", "mmap", "kv_offload",
  "context_shift", "min_p", "dry_multiplier", "dry_base", "dry_allowed_length", "device", "parallel",
  "cache_type_k", "cache_type_v", "spec_type", "spec_draft_n_max", "spec_draft_n_min", "spec_ngram_mod_n_min",
  "spec_ngram_mod_n_max", "spec_ngram_mod_n_match", "spec_ngram_simple_size_n", "spec_ngram_simple_size_m",
  "spec_ngram_simple_min_hits", "spec_ngram_map_k_size_n", "spec_ngram_map_k_size_m",
  "spec_ngram_map_k_min_hits", "spec_ngram_map_k4v_size_n", "spec_ngram_map_k4v_size_m",
  "spec_ngram_map_k4v_min_hits", "lookup_cache_static", "lookup_cache_dynamic", "spec_draft_model",
  "cache_type_k_draft", "cache_type_v_draft", "server_api_key_enabled", "expose_server", "swa_full",
  "ctx_checkpoints", "checkpoint_min_step", "tools", "prefill_assistant", "slot_prompt_similarity",
  "skip_chat_parsing", "api_prefix", "simple_io", "agent", "ui_mcp_proxy", "gpu_layers", "flash_attn", "mlock",
  "threads", "batch_size", "reasoning", "reasoning_budget", "reasoning_budget_message", "reasoning_format",
  "reranker_model_path", "rerank_top_n", "slot_save_path", "slot_save_enabled", "spec_draft_ngl",
  "spec_draft_device", "model_dirs", "engine_mode", "engine_ca_file", "rpc_servers", "hub_endpoint",
] as const satisfies readonly (keyof Config)[];

/** Equal values; lists (model_dirs, rpc_servers) by their items, as each edit makes a new list. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((item, i) => item === b[i]);
  return a === b;
}

export function watchedDiffer(a: Config, b: Config): boolean {
  return WATCHED_KEYS.some((key) => !sameValue(a[key], b[key]));
}

export interface Choice {
  value: string;
  label: string;
}

const GPU_ONLY_CACHE_TYPES = new Set(["bf16", "iq4_nl"]);
const CACHE_TYPES: Choice[] = [
  { value: "", label: "自动" },
  { value: "f32", label: "f32 (32bit)" },
  { value: "f16", label: "f16 (16bit)" },
  { value: "bf16", label: "bf16 (16bit)" },
  { value: "q8_0", label: "q8_0 (8bit)" },
  { value: "q5_1", label: "q5_1 (5bit)" },
  { value: "q5_0", label: "q5_0 (5bit)" },
  { value: "q4_1", label: "q4_1 (4bit)" },
  { value: "q4_0", label: "q4_0 (4bit)" },
  { value: "iq4_nl", label: "iq4_nl (4bit)" },
];

export function cacheTypeChoices(hasGpu: boolean): Choice[] {
  return hasGpu ? CACHE_TYPES : CACHE_TYPES.filter((c) => !GPU_ONLY_CACHE_TYPES.has(c.value));
}

/** Cache types the hardware cannot use are cleared (back to automatic). */
export function withoutGpuOnlyCacheTypes(config: Config): Partial<Config> {
  const change: Partial<Config> = {};
  if (GPU_ONLY_CACHE_TYPES.has(config.cache_type_k)) change.cache_type_k = "";
  if (GPU_ONLY_CACHE_TYPES.has(config.cache_type_v)) change.cache_type_v = "";
  return change;
}

const SPEC_TYPES: Choice[] = [
  { value: "", label: "自动检测" },
  { value: "draft-mtp", label: "MTP 推测解码 🔥" },
  { value: "draft-eagle3", label: "Eagle3 推测解码" },
  { value: "draft-simple", label: "Draft-Simple 推测解码" },
  { value: "ngram-mod", label: "Ngram-Mod 推测解码" },
  { value: "ngram-simple", label: "Ngram-Simple 推测解码" },
  { value: "ngram-map-k", label: "Ngram-Map-K 推测解码" },
  { value: "ngram-map-k4v", label: "Ngram-Map-K4V 推测解码" },
  { value: "ngram-cache", label: "Ngram-Cache 推测解码" },
  { value: "none", label: "关闭" },
];

export function specTypeChoices(hasMtp: boolean): Choice[] {
  return hasMtp ? SPEC_TYPES : SPEC_TYPES.filter((c) => c.value !== "draft-mtp");
}

/** The three ngram kinds that share the Size-N / Size-M / Min-Hits fields, by their prefix. */
export const NGRAM_SIZE_FIELDS: Record<string, "spec_ngram_simple" | "spec_ngram_map_k" | "spec_ngram_map_k4v"> = {
  "ngram-simple": "spec_ngram_simple",
  "ngram-map-k": "spec_ngram_map_k",
  "ngram-map-k4v": "spec_ngram_map_k4v",
};

/** What a model change does to a record that is not being edited. */
export function adjustForModel(config: Config, caps: { has_mtp: boolean; reasoning: boolean }): Partial<Config> {
  const change: Partial<Config> = {};
  if (config.spec_type === "draft-mtp" && !caps.has_mtp) change.spec_type = "";
  if (!caps.reasoning && config.reasoning !== "off") {
    change.reasoning = "off";
    change.reasoning_budget = -1;
  }
  return change;
}

const WATCHED = new Set<string>(WATCHED_KEYS);

/** The configuration member a refusal of the program names ("invalid temperature: …"), if any. */
export function refusedField(message: string): keyof Config | null {
  const match = /invalid (\w+):/.exec(message);
  return match && WATCHED.has(match[1]) ? (match[1] as keyof Config) : null;
}

/** LoRA adapter paths as the configuration keeps them: comma-separated, blanks dropped. */
export function splitPaths(paths: string): string[] {
  return paths
    .split(",")
    .map((p) => p.trim())
    .filter(Boolean);
}

type KeysOf<T> = { [K in keyof Config]: Config[K] extends T ? K : never }[keyof Config];
export type NumberKey = KeysOf<number>;
export type TextKey = KeysOf<string>;
export type FlagKey = KeysOf<boolean>;

/** A number typed into a field, or null while the field is empty or not a number. */
export function typedNumber(raw: string): number | null {
  const n = Number(raw);
  return raw !== "" && Number.isFinite(n) ? n : null;
}
