// Conversations, the shown conversation's messages, and one streaming state per conversation,
// fed by chat:stream events. The empty id stands for a conversation that does not exist yet.
import type { Api, ExportFormat } from "../api";
import type { PendingAttachment } from "../attachments";
import { isPending, toolStepOf, withStep, type ToolDecision, type ToolStep } from "../mcp";
import { cleanTitle } from "../names";
import type { Attachment, Conversation, Message, ModelCapabilities, StreamEvent } from "../types";
import { errorText } from "./settings.svelte";

export const FIRST_TOKEN_TIMEOUT_MS = 60_000;
export const SILENCE_TIMEOUT_MS = 120_000;
export const SILENCE_TIMEOUT_THINKING_MS = 300_000;
export const STOP_GRACE_MS = 5_000;

export interface ContextNotice {
  reason: string;
  promptTokens: number;
  contextSize: number;
  messagesAfter: number;
}

export interface StreamState {
  generating: boolean;
  /** Which turn of the conversation this is; a stop's grace period ends only its own turn. */
  turn: number;
  content: string;
  reasoning: string;
  searchResults: string;
  searching: boolean;
  thinking: boolean;
  thinkingStart: number | null;
  thinkingDuration: number | null; // seconds
  searchQuery: string;
  contextNotice: ContextNotice | null;
  /** The tool calls of this turn, in the order they came, each as last sent. */
  toolSteps: ToolStep[];
}

export function emptyStream(): StreamState {
  return {
    generating: false,
    turn: 0,
    content: "",
    reasoning: "",
    searchResults: "",
    searching: false,
    thinking: false,
    thinkingStart: null,
    thinkingDuration: null,
    searchQuery: "",
    contextNotice: null,
    toolSteps: [],
  };
}

interface Timers {
  silence?: ReturnType<typeof setTimeout>;
  firstToken?: ReturnType<typeof setTimeout>;
}

/** What the chat store reads from the settings. */
export interface ChatSettings {
  readonly thinkingEnabled: boolean;
  /** Replaced when an answer shows more of the model than detection found (its reasoning). */
  modelCapabilities?: ModelCapabilities;
}

/** Event types that count as the engine talking: they feed the two timers. */
const STREAMED = new Set(["token", "thinking", "tool_call_start", "search_start", "search_result", "tool_step"]);

export class ChatStore {
  conversations = $state<Conversation[]>([]);
  currentConversationId = $state("");
  messages = $state<Message[]>([]);
  streams = $state<Record<string, StreamState>>({});
  generatingConvId = $state("");
  waitingFirstToken = $state(false);
  lastError = $state("");
  /** Grows at every error, so the same text set twice is shown twice. */
  errorSeq = $state(0);
  isLoadingConversations = $state(false);

  private timers = new Map<string, Timers>();
  private turns = 0;
  /** Stops the attachments of the send under way from uploading. */
  private uploads: AbortController | null = null;
  // The conversation "新建对话" is making, until it is shown.
  private creating: Promise<void> | null = null;

  constructor(
    private api: Api,
    private settings: ChatSettings,
  ) {}

  get shownId(): string {
    return this.generatingConvId || this.currentConversationId;
  }
  get shownStream(): StreamState {
    return this.streams[this.shownId] ?? emptyStream();
  }
  get lastAIMessageId(): string {
    for (let i = this.messages.length - 1; i >= 0; i--) {
      if (this.messages[i].role === "assistant") return this.messages[i].id;
    }
    return "";
  }

  setError(text: string) {
    this.lastError = text;
    this.errorSeq++;
  }

  private stream(id: string): StreamState {
    if (!this.streams[id]) this.streams[id] = emptyStream();
    return this.streams[id];
  }

  private isShown(id: string): boolean {
    if (!this.currentConversationId && !this.generatingConvId) return true;
    return id === this.currentConversationId || id === this.generatingConvId;
  }

  // ---- timers -------------------------------------------------------------------------------

  private timersOf(id: string): Timers {
    let t = this.timers.get(id);
    if (!t) this.timers.set(id, (t = {}));
    return t;
  }

  private armSilence(id: string) {
    const t = this.timersOf(id);
    clearTimeout(t.silence);
    const ms = this.settings.thinkingEnabled ? SILENCE_TIMEOUT_THINKING_MS : SILENCE_TIMEOUT_MS;
    t.silence = setTimeout(() => this.onSilence(t), ms);
  }

  private armFirstToken(id: string) {
    const t = this.timersOf(id);
    clearTimeout(t.firstToken);
    t.firstToken = setTimeout(() => this.onNoFirstToken(t), FIRST_TOKEN_TIMEOUT_MS);
  }

  // A conversation's timers may move to a new id (conversation_created), so they find their
  // conversation through the map rather than a captured id.
  private idOf(t: Timers): string | undefined {
    for (const [id, held] of this.timers) if (held === t) return id;
    return undefined;
  }

  private onSilence(t: Timers) {
    t.silence = undefined;
    const id = this.idOf(t);
    if (id === undefined || !this.streams[id]?.generating) return;
    this.resetStream(id);
    this.setError("生成超时，请重试");
  }

  private onNoFirstToken(t: Timers) {
    t.firstToken = undefined;
    const id = this.idOf(t);
    if (id === undefined) return;
    const s = this.streams[id];
    if (!s?.generating || s.content || s.reasoning) return;
    this.resetStream(id);
    this.setError("AI 服务响应超时，请检查服务是否正常运行");
  }

  private disarm(id: string) {
    const t = this.timers.get(id);
    if (!t) return;
    clearTimeout(t.silence);
    clearTimeout(t.firstToken);
    this.timers.delete(id);
  }

  /** Ends a conversation's streaming: its state emptied, its timers cancelled. */
  resetStream(id: string) {
    this.disarm(id);
    this.streams[id] = emptyStream();
    if (this.generatingConvId === id) this.generatingConvId = "";
    this.waitingFirstToken = false;
  }

  private beginGenerating(id: string) {
    this.streams[id] = { ...emptyStream(), generating: true, turn: ++this.turns };
    this.generatingConvId = id;
    this.waitingFirstToken = true;
    this.armSilence(id);
    this.armFirstToken(id);
  }

  // ---- conversations ------------------------------------------------------------------------

  async loadConversations() {
    this.isLoadingConversations = true;
    try {
      const fetched = ((await this.api.GetConversations()) ?? []).map((c) => ({ ...c, title: cleanTitle(c.title) }));
      const fetchedIds = new Set(fetched.map((c) => c.id));
      const localOnly = this.conversations.filter((c) => !fetchedIds.has(c.id));
      this.conversations = [...localOnly, ...fetched];
      const existing = new Set(this.conversations.map((c) => c.id));
      for (const id of Object.keys(this.streams)) {
        if (id !== "" && !existing.has(id)) {
          this.disarm(id);
          delete this.streams[id];
        }
      }
      if (!this.currentConversationId && this.conversations.length > 0) {
        await this.selectConversation(this.conversations[0].id);
      }
    } catch (err) {
      console.error("load conversations:", err);
    } finally {
      this.isLoadingConversations = false;
    }
  }

  async selectConversation(id: string) {
    if (id === this.currentConversationId) return;
    this.currentConversationId = id;
    // Another conversation may go on streaming in its own state; the one shown is this one.
    this.generatingConvId = this.streams[id]?.generating ? id : "";
    let messages: Message[] = [];
    try {
      messages = (await this.api.GetMessages(id)) ?? [];
    } catch (err) {
      console.error("get messages:", err);
    }
    if (this.currentConversationId === id) this.messages = messages;
  }

  async createConversation() {
    const creating = (async () => {
      const conversation = await this.api.CreateConversation();
      conversation.title = cleanTitle(conversation.title);
      this.conversations = [conversation, ...this.conversations.filter((c) => c.id !== conversation.id)];
      await this.selectConversation(conversation.id);
    })();
    this.creating = creating;
    try {
      await creating;
    } finally {
      if (this.creating === creating) this.creating = null;
    }
  }

  async renameConversation(id: string, title: string) {
    const cleaned = cleanTitle(title);
    await this.api.RenameConversation(id, cleaned);
    const c = this.conversations.find((c) => c.id === id);
    if (c) c.title = cleaned;
  }

  async deleteConversation(id: string) {
    await this.api.DeleteConversation(id);
    this.forgetConversation(id);
  }

  private forgetConversation(id: string) {
    this.conversations = this.conversations.filter((c) => c.id !== id);
    this.disarm(id);
    delete this.streams[id];
    if (this.generatingConvId === id) this.generatingConvId = "";
    if (this.currentConversationId === id) {
      this.currentConversationId = "";
      this.messages = [];
    }
  }

  searchMessages(query: string) {
    return this.api.SearchMessages(query);
  }

  exportWithDialog(id: string, format: ExportFormat) {
    return this.api.ExportConversationWithDialog(id, format);
  }

  // ---- sending ------------------------------------------------------------------------------

  /**
   * Sends a message. Its files other than text are uploaded first, one after the other; a failed
   * upload fails the send as a refused SendMessage does, and the files already uploaded for it
   * are discarded. The provisional message shows the images by their previews.
   */
  async send(text: string, searchMode: string, attachments: PendingAttachment[] = []) {
    // A question asked while a new conversation is being made belongs to that conversation, not
    // to the one still shown.
    if (this.creating) await this.creating.catch(() => {});
    if (this.shownStream.generating) return;
    const id = this.currentConversationId;
    this.beginGenerating(id);
    const previews = attachments.flatMap((a) => (a.type === "image" && a.preview ? [a.preview] : []));
    this.messages.push({
      id: `temp-${Date.now()}`,
      conversation_id: id,
      role: "user",
      content: text,
      search_results: "",
      created_at: new Date().toISOString(),
      ...(previews.length ? { images: JSON.stringify(previews) } : {}),
      ...(attachments.length
        ? { attachments: attachments.map((a) => ({ type: a.type, name: a.name, mime_type: a.mime_type })) }
        : {}),
    });
    const uploads = new AbortController();
    this.uploads = uploads;
    const uploaded: string[] = [];
    try {
      const sent = await this.uploadAll(attachments, uploaded, uploads.signal);
      await this.api.SendMessage({
        conversation_id: id,
        content: text,
        search_mode: searchMode,
        ...(sent.length ? { attachments: sent } : {}),
      });
    } catch (err) {
      // Files the program did not take would wait in its temporary folder until it exits.
      for (const uploadId of uploaded) {
        this.api.CancelKnowledgeTask(uploadId).catch((e) => console.error("discard upload:", e));
      }
      // The id may have moved to a created conversation meanwhile; reset whichever holds it.
      const holder = this.generatingConvId || id;
      this.resetStream(holder);
      this.messages = this.messages.filter((m) => !m.id.startsWith("temp-"));
      // A stop during the uploads is no error.
      if (!uploads.signal.aborted) this.setError(errorText(err) || "发送消息失败");
    } finally {
      if (this.uploads === uploads) this.uploads = null;
    }
  }

  /** The attachments as SendMessage takes them; `uploaded` collects the ids as they come. */
  private async uploadAll(attachments: PendingAttachment[], uploaded: string[], signal: AbortSignal): Promise<Attachment[]> {
    const sent: Attachment[] = [];
    for (const a of attachments) {
      const summary = { type: a.type, name: a.name, mime_type: a.mime_type };
      if (a.type === "text") {
        sent.push({ ...summary, data: a.data });
        continue;
      }
      let uploadId: string;
      try {
        uploadId = (await this.api.upload(a.file, { signal })).upload_id;
      } catch (err) {
        throw new Error(`附件 ${a.name} 上传失败: ${errorText(err)}`);
      }
      uploaded.push(uploadId);
      sent.push({ ...summary, upload_id: uploadId, ...(a.format ? { format: a.format } : {}) });
    }
    return sent;
  }

  async regenerate(userMessageId: string, searchMode: "on" | "off") {
    const id = this.currentConversationId;
    if (this.shownStream.generating || !id) return;
    const at = this.messages.findIndex((m) => m.id === userMessageId);
    this.messages = this.messages.filter((m, i) => i <= at || m.role !== "assistant");
    this.beginGenerating(id);
    try {
      await this.api.RegenerateMessage(userMessageId, searchMode);
    } catch (err) {
      this.resetStream(id);
      this.setError(errorText(err));
    }
  }

  async stop() {
    this.uploads?.abort();
    try {
      await this.api.StopGeneration();
    } catch (err) {
      console.error("stop generation:", err);
    }
    // A new answer may start in the same conversation within the grace period; it is not
    // the one that was stopped, so it is left alone.
    const id = this.generatingConvId;
    const turn = this.streams[id]?.turn;
    setTimeout(() => {
      const s = this.streams[id];
      if (s?.generating && s.turn === turn) this.resetStream(id);
    }, STOP_GRACE_MS);
  }

  /** Removes the message (a question with its answers) at once; when the program could not
   * delete all of it, the conversation is shown again as stored and the error is thrown. */
  async deleteMessage(message: Message) {
    const conversationId = message.conversation_id;
    if (message.role === "user") {
      const at = this.messages.findIndex((m) => m.id === message.id);
      let end = at + 1;
      while (end < this.messages.length && this.messages[end].role === "assistant") end++;
      this.messages = [...this.messages.slice(0, at), ...this.messages.slice(end)];
    } else {
      this.messages = this.messages.filter((m) => m.id !== message.id);
    }
    try {
      await this.api.DeleteMessage(message.id);
    } catch (err) {
      if (this.currentConversationId === conversationId) this.messages = (await this.api.GetMessages(conversationId)) ?? [];
      throw err;
    }
  }

  // ---- chat:stream --------------------------------------------------------------------------

  async onStream(event: StreamEvent) {
    const id = event.conversation_id ?? "";
    const s = this.stream(id);
    if (STREAMED.has(event.type) && s.generating) {
      this.armSilence(id);
      clearTimeout(this.timers.get(id)?.firstToken);
      this.waitingFirstToken = false;
    }
    switch (event.type) {
      case "token":
        return this.onToken(s, String(event.content ?? ""));
      case "thinking":
        if (s.thinkingStart === null) s.thinkingStart = Date.now();
        s.thinking = true;
        s.reasoning += String(event.content ?? "");
        return;
      case "tool_call_start":
        s.searching = true;
        s.searchQuery = String((event.content as { query?: string } | null)?.query ?? "");
        return;
      case "search_start":
        s.searching = true;
        s.searchQuery = searchQueryOf(event.content);
        return;
      case "search_result":
        s.searching = false;
        s.searchResults = resultsText(event.content);
        return;
      case "tool_step":
        return this.onToolStep(id, s, event.content);
      case "done":
      case "stopped":
        return this.onFinished(id);
      case "error":
        this.resetStream(id);
        if (!id || this.isShown(id)) this.setError(String(event.content || "") || "生成过程中发生错误");
        return;
      case "context_trimmed":
        s.contextNotice = noticeOf(event.content);
        return;
      case "conversation_created":
        return this.onCreated(event.content as Conversation);
      case "assistant_message":
        if (this.isShown(id)) this.upsertMessage(event.content as Message);
        return;
      case "user_message":
        if (this.isShown(id)) this.onUserMessage(event.content as Message);
        return;
      case "conversation_updated":
        return this.onUpdated(event.content as Conversation);
      case "conversation_deleted":
        return this.forgetConversation(String(event.content ?? id));
      case "message_deleted":
        if (this.isShown(id)) this.messages = this.messages.filter((m) => m.id !== String(event.content));
        return;
      case "model_capabilities":
        this.settings.modelCapabilities = event.content as ModelCapabilities;
        return;
    }
  }

  private onToolStep(id: string, s: StreamState, content: unknown) {
    const step = toolStepOf(content);
    if (!step) return;
    s.toolSteps = withStep(s.toolSteps, step);
    // The engine is silent while a call waits for the user or runs; that is no time-out. The
    // next event (the step's end) arms the timer again.
    if (s.generating && s.toolSteps.some(isPending)) clearTimeout(this.timers.get(id)?.silence);
  }

  /** Answers a tool call that waits for leave; false (and the error shown) when the program refused. */
  async confirmToolCall(stepId: string, decision: ToolDecision): Promise<boolean> {
    try {
      await this.api.ConfirmToolCall(stepId, decision);
      return true;
    } catch (err) {
      this.setError(`工具调用确认失败：${errorText(err)}`);
      return false;
    }
  }

  private onToken(s: StreamState, text: string) {
    const now = Date.now();
    if (s.thinking) {
      s.thinking = false;
      s.thinkingDuration = (now - (s.thinkingStart ?? now)) / 1000;
    } else if (s.reasoning && s.thinkingDuration === null) {
      s.thinkingDuration = (now - (s.thinkingStart ?? now)) / 1000;
    }
    s.content += text;
  }

  private async onFinished(id: string) {
    try {
      const messages = (await this.api.GetMessages(id)) ?? [];
      if (id === this.currentConversationId || id === this.generatingConvId) this.messages = messages;
    } catch (err) {
      console.error("get messages:", err);
    }
    this.resetStream(id);
    await this.loadConversations();
  }

  private onCreated(conversation: Conversation) {
    const id = conversation.id;
    const pending = this.streams[""] ?? emptyStream();
    this.streams[id] = { ...pending, generating: true };
    this.streams[""] = emptyStream();
    const timers = this.timers.get("");
    if (timers) {
      this.timers.delete("");
      this.timers.set(id, timers);
    }
    this.generatingConvId = id;
    this.currentConversationId = id;
    for (const m of this.messages) if (m.id.startsWith("temp-")) m.conversation_id = id;
    const entry = { ...conversation, title: cleanTitle(conversation.title) };
    this.conversations = [entry, ...this.conversations.filter((c) => c.id !== id)];
  }

  private upsertMessage(message: Message) {
    const at = this.messages.findIndex((m) => m.id === message.id);
    if (at >= 0) this.messages[at] = message;
    else this.messages.push(message);
  }

  private onUserMessage(message: Message) {
    const sameText = (m: Message) => m.role === "user" && m.content === message.content;
    if (!this.messages.some(sameText)) {
      this.messages.push(message);
      return;
    }
    const at = this.messages.findIndex((m) => sameText(m) && m.id.startsWith("temp-"));
    if (at >= 0) this.messages[at] = message;
  }

  private onUpdated(conversation: Conversation) {
    const c = this.conversations.find((c) => c.id === conversation.id);
    if (!c) return;
    c.title = cleanTitle(conversation.title);
    c.updated_at = conversation.updated_at;
  }
}

function searchQueryOf(content: unknown): string {
  const text = typeof content === "string" ? content : JSON.stringify(content ?? "");
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === "object" && typeof parsed.query === "string") return parsed.query;
  } catch {
    // a plain query text
  }
  return text;
}

function resultsText(content: unknown): string {
  let value = content;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return "";
    }
  }
  return Array.isArray(value) && value.length > 0 ? JSON.stringify(value) : "";
}

function noticeOf(content: unknown): ContextNotice {
  const c = (content ?? {}) as Record<string, unknown>;
  return {
    reason: String(c.reason ?? ""),
    promptTokens: Number(c.prompt_tokens ?? c.estimated ?? 0),
    contextSize: Number(c.context_size ?? 0),
    messagesAfter: Number(c.messages_after ?? 0),
  };
}
