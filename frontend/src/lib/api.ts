// Typed wrappers of the application's methods, built over a Bridge so tests can use a fake.
// Every method the page may call is here; GetModelCapabilities and ShowWindow are not (the
// page takes capabilities from server:status and the tray shows the window).
import type { Bridge, UploadOptions } from "./bridge";
import type { Config } from "./config";
import type { DownloadRequest, DownloadedModel, HubModel, HubRepository, ModelDownload, RecommendedModel } from "./hub";
import type { KnowledgeBase, KnowledgeDocument } from "./knowledge";
import type { MCPServer, MCPServerInput, ToolDecision } from "./mcp";
import type {
  AbnormalConversation,
  Attachment,
  ChatMessage,
  Conversation,
  Message,
  EngineInfo,
  ModelFolder,
  ModelOption,
  RpcWorkerReport,
  SearchAPIKeys,
  SendMessageParams,
  ServerStatus,
  SetupState,
  SlotInfo,
  SwitchResult,
} from "./types";

export interface LoraAdapter {
  id: number;
  path: string;
  scale: number;
}

export type ExportFormat = "markdown" | "json" | "txt" | "csv";

export function createApi(b: Bridge) {
  const c = b.call.bind(b);
  return {
    // Files too large for a call's JSON go over their own route; methods then name them by id.
    upload: (blob: Blob, options?: UploadOptions) => b.upload(blob, options),
    // Chat and conversations
    SendMessage: (p: SendMessageParams) => c<void>("SendMessage", p),
    RegenerateMessage: (id: string, mode: string) => c<void>("RegenerateMessage", id, mode),
    StopGeneration: () => c<void>("StopGeneration"),
    StopThinking: () => c<void>("StopThinking"),
    GetConversations: () => c<Conversation[] | null>("GetConversations"),
    GetMessages: (id: string) => c<Message[] | null>("GetMessages", id),
    CreateConversation: () => c<Conversation>("CreateConversation"),
    RenameConversation: (id: string, title: string) => c<void>("RenameConversation", id, title),
    DeleteConversation: (id: string) => c<void>("DeleteConversation", id),
    DeleteMessage: (id: string) => c<void>("DeleteMessage", id),
    SearchMessages: (q: string) => c<Message[] | null>("SearchMessages", q),
    ExportConversation: (id: string, f: ExportFormat) => c<string>("ExportConversation", id, f),
    ExportConversationWithDialog: (id: string, f: ExportFormat) =>
      c<boolean>("ExportConversationWithDialog", id, f),
    GetCleanupResult: () => c<AbnormalConversation[] | null>("GetCleanupResult"),
    // Engine and model
    GetServerStatus: () => c<ServerStatus>("GetServerStatus"),
    GetServerLogs: () => c<string>("GetServerLogs"),
    GetAvailableModels: () => c<ModelOption[] | null>("GetAvailableModels"),
    SwitchModel: (name: string) => c<SwitchResult>("SwitchModel", name),
    ReloadModels: () => c<void>("ReloadModels"),
    DeleteModel: (name: string) => c<void>("DeleteModel", name),
    GetSmartParams: () => c<unknown>("GetSmartParams"),
    CountTokens: (messages: ChatMessage[]) => c<number>("CountTokens", messages),
    Tokenize: (text: string) => c<number[]>("Tokenize", text),
    ApplyTemplate: (messages: ChatMessage[]) => c<string>("ApplyTemplate", messages),
    GetLoraAdapters: () => c<LoraAdapter[] | null>("GetLoraAdapters"),
    SetLoraAdapters: (a: LoraAdapter[]) => c<void>("SetLoraAdapters", a),
    SelectLoraFile: () => c<string>("SelectLoraFile"),
    GetSlots: () => c<SlotInfo[] | null>("GetSlots"),
    SaveSlot: (slot: number) => c<void>("SaveSlot", slot),
    RestoreSlot: (slot: number) => c<void>("RestoreSlot", slot),
    // First run: finding an engine and model folders already on this computer
    GetSetupState: () => c<SetupState>("GetSetupState"),
    FindEngines: () => c<EngineInfo[] | null>("FindEngines"),
    /** Saves the engine's path and (re)starts it; statuses follow as events. */
    UseEngine: (path: string) => c<void>("UseEngine", path),
    /** Takes seconds: it scans the usual places within limits. */
    FindModelFolders: () => c<ModelFolder[] | null>("FindModelFolders"),
    /** Adds the folder to model_dirs and loads a model when none is loaded; statuses follow. */
    UseModelFolder: (path: string) => c<void>("UseModelFolder", path),
    // RPC workers of the local engine
    /** Tries a TCP connection to each worker (2 s each); an empty list checks the configured workers. */
    CheckRPCWorkers: (addresses: string[] = []) => c<RpcWorkerReport[] | null>("CheckRPCWorkers", addresses),
    /** (Re)starts the local engine without its RPC workers, for this run only; statuses follow. */
    StartWithoutRPCWorkers: () => c<void>("StartWithoutRPCWorkers"),
    // Models from the hub
    /** Asks the hub about each recommended model, so it may take some seconds. */
    GetRecommendedModels: () => c<RecommendedModel[] | null>("GetRecommendedModels"),
    SearchHubModels: (query: string) => c<HubRepository[] | null>("SearchHubModels", query),
    GetHubRepositoryModels: (repository: string) => c<HubModel[] | null>("GetHubRepositoryModels", repository),
    /** Queues the download; downloads run one at a time, and hub:download events follow each. */
    DownloadHubModel: (request: DownloadRequest) => c<ModelDownload>("DownloadHubModel", request),
    /** Stops it and keeps the partial file, which a later request of the same model continues. */
    CancelModelDownload: (id: string) => c<void>("CancelModelDownload", id),
    GetModelDownloads: () => c<ModelDownload[] | null>("GetModelDownloads"),
    /** The models of the application's own folder; delete one with DeleteModel. */
    GetDownloadedModels: () => c<DownloadedModel[] | null>("GetDownloadedModels"),
    /** An empty token clears it; the program never sends it back. */
    SetHubToken: (token: string) => c<void>("SetHubToken", token),
    HasHubToken: () => c<boolean>("HasHubToken"),
    // Configuration and keys
    GetConfig: () => c<Partial<Config>>("GetConfig"),
    UpdateConfig: (change: Partial<Config>) => c<void>("UpdateConfig", change),
    GetSearchAPIKeys: () => c<SearchAPIKeys>("GetSearchAPIKeys"),
    SetSearchAPIKeys: (keys: SearchAPIKeys) => c<void>("SetSearchAPIKeys", keys),
    HasServerAPIKey: () => c<boolean>("HasServerAPIKey"),
    SetServerAPIKey: (key: string) => c<void>("SetServerAPIKey", key),
    SelectImageFile: () => c<string>("SelectImageFile"),
    // Knowledge base
    ListKnowledgeBases: () => c<KnowledgeBase[] | null>("ListKnowledgeBases"),
    CreateKnowledgeBase: (name: string) => c<void>("CreateKnowledgeBase", name),
    DeleteKnowledgeBase: (name: string) => c<void>("DeleteKnowledgeBase", name),
    UploadDocument: (collection: string, fileName: string, base64: string, mime: string) =>
      c<void>("UploadDocument", collection, fileName, base64, mime),
    IngestUpload: (collection: string, uploadId: string, fileName: string, mime: string) =>
      c<void>("IngestUpload", collection, uploadId, fileName, mime),
    /** Cancels an upload's ingestion (or discards its file) or, as "reembed:" + name, a re-embedding. */
    CancelKnowledgeTask: (taskId: string) => c<void>("CancelKnowledgeTask", taskId),
    ReembedDocuments: (collection: string) => c<void>("ReembedDocuments", collection),
    ListDocuments: (collection: string) => c<KnowledgeDocument[] | null>("ListDocuments", collection),
    DeleteDocument: (collection: string, id: string) => c<void>("DeleteDocument", collection, id),
    SetActiveKnowledgeBase: (name: string) => c<void>("SetActiveKnowledgeBase", name),
    GetActiveKnowledgeBase: () => c<string>("GetActiveKnowledgeBase"),
    SetRAGEnabled: (on: boolean) => c<void>("SetRAGEnabled", on),
    IsRAGEnabled: () => c<boolean>("IsRAGEnabled"),
    RerankEnabled: () => c<boolean>("RerankEnabled"),
    // Tools of MCP servers; every change of a server comes as an mcp:servers event with the whole list.
    GetMCPServers: () => c<MCPServer[] | null>("GetMCPServers"),
    /** Takes the {"mcpServers": {…}} text other MCP clients use; returns the names added or replaced. */
    ImportMCPServers: (json: string) => c<string[] | null>("ImportMCPServers", json),
    /** The same form, with the values of env and headers written as "***". */
    ExportMCPServers: () => c<string>("ExportMCPServers"),
    SaveMCPServer: (server: MCPServerInput) => c<void>("SaveMCPServer", server),
    RemoveMCPServer: (name: string) => c<void>("RemoveMCPServer", name),
    SetMCPServerEnabled: (name: string, enabled: boolean) => c<void>("SetMCPServerEnabled", name, enabled),
    RestartMCPServer: (name: string) => c<void>("RestartMCPServer", name),
    SetMCPToolEnabled: (name: string, tool: string, enabled: boolean) => c<void>("SetMCPToolEnabled", name, tool, enabled),
    SetMCPToolAlwaysAllowed: (name: string, tool: string, allowed: boolean) =>
      c<void>("SetMCPToolAlwaysAllowed", name, tool, allowed),
    /** Answers a tool call that waits for leave; its step follows in the chat stream. */
    ConfirmToolCall: (id: string, decision: ToolDecision) => c<void>("ConfirmToolCall", id, decision),
    // Window and exit
    HandleCloseRequest: () => c<"exit" | "tray" | "ask">("HandleCloseRequest"),
    SetCloseAction: (action: string) => c<void>("SetCloseAction", action),
    GracefulExit: () => c<void>("GracefulExit"),
    PrepareShutdown: () => c<void>("PrepareShutdown"),
  };
}

export type Api = ReturnType<typeof createApi>;
export type { Attachment };
