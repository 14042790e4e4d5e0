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
