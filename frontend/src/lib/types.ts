// The records the application exchanges with the page, in their JSON form.

export interface ModelCapabilities {
  image_input: boolean;
  audio_input: boolean;
  video_input: boolean;
  text_input: boolean;
  reasoning: boolean;
  mmproj_loaded: boolean;
  has_mtp: boolean;
  thinking_mode: string; // "none", "template" or "reasoning"
  soft_switch_support: boolean;
  n_params: number;
  tool_call_support: boolean;
}

export const DEFAULT_CAPABILITIES: ModelCapabilities = {
  image_input: false,
  audio_input: false,
  video_input: false,
  text_input: true,
  reasoning: false,
  mmproj_loaded: false,
  has_mtp: false,
  thinking_mode: "none",
  soft_switch_support: false,
  n_params: 0,
  tool_call_support: false,
};

// Every member but `running` is left out by the application when false or empty.
export interface ServerStatus {
  running: boolean;
  model_ready?: boolean;
  error?: string;
  switching?: boolean;
  switching_to?: string;
  current_model?: string;
  capabilities?: ModelCapabilities;
  /** What keeps the program from chatting at all; `error` then says it in words. */
  setup?: SetupProblem;
  /** The engine that runs, once one was found. */
  engine?: EngineInfo;
  /** Present when the program talks to another computer's engine instead of running one. */
  remote?: RemoteEngine;
  /** RPC workers that could not be reached; the engine was not started with them. `error` names them. */
  rpc_unreachable?: string[];
}

/** The other computer's llama-server, as the program last reached it. */
export interface RemoteEngine {
  address: string;
  connected: boolean;
  /** It serves several models, so the picker can switch between them. */
  router: boolean;
}

/** One RPC worker as a connection check found it; `error` says why it is not reachable. */
export interface RpcWorkerReport {
  address: string;
  reachable: boolean;
  error: string;
}

export type SetupProblem = "no_engine" | "no_models";

/** A checked llama-server build: where it lies, what it says of itself, and how it was found. */
export interface EngineInfo {
  path: string;
  version: string;
  origin: "setting" | "path" | "build";
}

/** What the program has and lacks to start chatting, and where the user's own files go. */
/** The engine build Quenlo ran into runtime/ (make engine). */
export interface EngineBuild {
  tag: string;
  backend: string;
  state: "building" | "built" | "failed";
  log: string;
}

export interface SetupState {
  engine: EngineInfo | null;
  /** Empty when the engine is fine. */
  engine_problem: string;
  /** Null when Quenlo never built an engine here. */
  engine_build?: EngineBuild | null;
  /** Models in every folder together. */
  model_count: number;
  /** Where a llama-server build is copied by hand. */
  runtime_dir: string;
  /** Where GGUF files are copied by hand. */
  models_dir: string;
  /** The extra model folders in use. */
  model_dirs: string[];
  /** Model folders that could not be read. */
  notes: string[];
}

/** A folder on this computer that holds models, proposed for use where it lies. */
export interface ModelFolder {
  path: string;
  label: string;
  kind: "plain" | "huggingFaceCache" | "blobStore";
  /** Model names. */
  models: string[];
  /** What could not be read, or that the scan was cut short. */
  notes: string[];
  complete: boolean;
  in_use: boolean;
}

export interface Conversation {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
}

export interface AttachmentSummary {
  type: string;
  name: string;
  mime_type: string;
}

/**
 * An attachment as SendMessage takes it: a text file's text inline in `data`, any other file by
 * the id of its finished upload, which the program reads and removes.
 */
export type Attachment = AttachmentSummary & { format?: string } & ({ data: string } | { upload_id: string });

export interface Message {
  id: string;
  conversation_id: string;
  role: string;
  content: string;
  thinking_content?: string;
  thinking_duration?: number;
  search_results: string;
  images?: string; // JSON text of a list of data URLs
  attachments?: AttachmentSummary[];
  created_at: string;
  knowledge_sources?: string; // JSON text of the knowledge-base references (lib/knowledge_sources)
  tool_steps?: string; // JSON text of the tool calls the answer made (lib/mcp)
}

export interface SendMessageParams {
  conversation_id: string;
  content: string;
  search_mode: string;
  // Left out by the page: the program takes the image attachments as the message's images.
  images?: string[];
  attachments?: Attachment[];
}

export interface StreamEvent {
  type: string;
  content: unknown;
  conversation_id: string;
}

export interface ModelOption {
  name: string;
  model_path: string;
  file_name: string;
  is_default: boolean;
  is_loaded: boolean;
  mmproj_vision: boolean;
  mmproj_audio: boolean;
  mmproj_video: boolean;
  status: string;
  /** Where the model lies, for the user; APP_MODELS_SOURCE for the application's models folder. */
  source: string;
  /** The absolute folder the model lies in. */
  source_dir: string;
}


export interface SwitchResult {
  success: boolean;
  error?: string;
  current_model?: string;
  capabilities?: ModelCapabilities;
  previous_model?: string;
  rolled_back?: boolean;
  rollback_success?: boolean;
}

export interface SwitchProgress {
  stage: string;
  targetModel?: string;
  model?: string;
  message?: string;
}

export interface SlotInfo {
  id: number;
  task: string;
  n_prompt: number;
  n_predicted: number;
  n_gpu_layers: number;
  model: string;
  n_cache_tokens: number;
}

export interface AbnormalConversation {
  id: string;
  title: string;
  reason: string;
}

export interface SearchAPIKeys {
  ollama_api_key: string;
  tavily_api_key: string;
  ollama_api_key_set: boolean;
  tavily_api_key_set: boolean;
}

export interface ChatMessage {
  role: string;
  content: string;
}
