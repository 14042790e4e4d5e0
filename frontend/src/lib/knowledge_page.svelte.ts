// The state and actions of the knowledge-base page. One is made each time the page opens and
// dropped when it closes, so every visit starts from what the program holds. Every failed call
// is told to the user with the action's own words and the program's message.
import type { Api } from "./api";
import type { Config } from "./config";
import {
  chosenEmbeddingModel,
  DEFAULT_KNOWLEDGE_BASE,
  DEFAULT_RETRIEVAL,
  embeddingChoiceFor,
  maxOverlap,
  retrievalFromConfig,
  toBase64,
  uploadMimeType,
  uploadRefusal,
  type EmbeddingChoice,
  type KnowledgeBase,
  type KnowledgeDocument,
} from "./knowledge";
import { errorText } from "./stores/settings.svelte";
import type { Notifier } from "./stores/ui.svelte";
import type { ModelOption } from "./types";

export interface KnowledgePageDeps {
  api: Api;
  /** Saves a change to the configuration record (the settings store's updateConfig). */
  updateConfig: (change: Partial<Config>) => Promise<void>;
  notify: Notifier;
}

export interface UploadProgress {
  index: number; // 1-based
  total: number;
  fileName: string;
}

export class KnowledgePage {
  bases = $state<KnowledgeBase[]>([]);
  active = $state(DEFAULT_KNOWLEDGE_BASE);
  documents = $state<KnowledgeDocument[]>([]);
  ragEnabled = $state(false);
  retrieval = $state({ ...DEFAULT_RETRIEVAL });
  embedding = $state<EmbeddingChoice>({ listed: "", typed: "" });
  models = $state<ModelOption[]>([]);
  upload = $state<UploadProgress | null>(null);
  saving = $state(false);

  constructor(private deps: KnowledgePageDeps) {}

  get embeddingModel(): string {
    return chosenEmbeddingModel(this.embedding);
  }

  async open() {
    const { api } = this.deps;
    try {
      this.models = (await api.GetAvailableModels()) ?? [];
      const [bases, active, enabled, config] = await Promise.all([
        api.ListKnowledgeBases(),
        api.GetActiveKnowledgeBase(),
        api.IsRAGEnabled(),
        api.GetConfig(),
      ]);
      this.bases = bases ?? [];
      this.active = active || DEFAULT_KNOWLEDGE_BASE;
      this.ragEnabled = enabled;
      this.retrieval = retrievalFromConfig(config);
      this.embedding = embeddingChoiceFor(config.embedding_model ?? "", this.models);
      await this.loadDocuments();
    } catch (err) {
      this.fail("加载知识库数据失败", err);
    }
  }

  async switchTo(name: string) {
    try {
      await this.deps.api.SetActiveKnowledgeBase(name);
      this.active = name;
      await this.loadDocuments();
    } catch (err) {
      this.fail("切换知识库失败", err);
    }
  }

  /** Creates a knowledge base; false when the name is missing or the program refused it. */
  async create(name: string): Promise<boolean> {
    const trimmed = name.trim();
    if (!trimmed) {
      this.deps.notify.toast("warning", "请输入知识库名称");
      return false;
    }
    try {
      await this.deps.api.CreateKnowledgeBase(trimmed);
      this.deps.notify.toast("success", "知识库创建成功");
      await this.loadBases();
      return true;
    } catch (err) {
      this.fail("创建失败", err);
      return false;
    }
  }

  async remove(name: string) {
    const { api } = this.deps;
    try {
      await api.DeleteKnowledgeBase(name);
      this.deps.notify.toast("success", "知识库已删除");
      // The program keeps naming the deleted base as the active one until it is told otherwise.
      await api.SetActiveKnowledgeBase(DEFAULT_KNOWLEDGE_BASE);
      this.active = DEFAULT_KNOWLEDGE_BASE;
      await this.open();
    } catch (err) {
      this.fail("删除失败", err);
    }
  }

  async removeDocument(doc: KnowledgeDocument) {
    try {
      await this.deps.api.DeleteDocument(doc.collection || this.active, doc.id);
      this.deps.notify.toast("success", "文档已删除");
      await this.reloadContents();
    } catch (err) {
      this.fail("删除文档失败", err);
    }
  }

  /** Uploads the files one after the other into the active knowledge base. */
  async uploadFiles(files: File[]) {
    if (this.upload) return;
    try {
      for (const [at, file] of files.entries()) {
        this.upload = { index: at + 1, total: files.length, fileName: file.name };
        await this.uploadOne(file);
      }
    } finally {
      this.upload = null;
    }
  }

  private async uploadOne(file: File) {
    const refusal = uploadRefusal(file);
    if (refusal) {
      this.deps.notify.toast("error", refusal);
      return;
    }
    try {
      const base64 = toBase64(new Uint8Array(await file.arrayBuffer()));
      await this.deps.api.UploadDocument(this.active, file.name, base64, uploadMimeType(file.type));
      this.deps.notify.toast("success", `${file.name} 上传成功`);
      await this.reloadContents();
    } catch (err) {
      this.fail("上传失败", err);
    }
  }

  async setRAGEnabled(on: boolean) {
    try {
      await this.deps.api.SetRAGEnabled(on);
      this.ragEnabled = on;
      if (on) {
        // Retrieval and web search compete for the same context; the composer follows this record.
        await this.deps.updateConfig({ search_mode: "off" });
        this.deps.notify.toast("success", "RAG 已开启，已自动关闭联网搜索", 3500);
      } else {
        this.deps.notify.toast("info", "RAG 已关闭", 2000);
      }
    } catch (err) {
      this.fail("切换 RAG 失败", err);
    }
  }

  /** A smaller chunk size pulls the overlap below it, as the program refuses anything else. */
  setChunkSize(size: number) {
    this.retrieval.chunkSize = size;
    this.retrieval.chunkOverlap = Math.min(this.retrieval.chunkOverlap, maxOverlap(size));
  }

  pickEmbedding(name: string) {
    this.embedding = { listed: name, typed: "" };
  }

  typeEmbedding(name: string) {
    this.embedding = { listed: "", typed: name };
  }

  async save() {
    this.saving = true;
    try {
      const r = this.retrieval;
      await this.deps.updateConfig({
        rag_top_k: r.topK,
        rag_min_score: r.minScore,
        rag_chunk_size: r.chunkSize,
        rag_chunk_overlap: r.chunkOverlap,
        embedding_model: this.embeddingModel,
      });
      this.deps.notify.toast("success", "RAG 设置已保存");
    } catch (err) {
      this.fail("保存失败", err);
    } finally {
      this.saving = false;
    }
  }

  private async loadBases() {
    this.bases = (await this.deps.api.ListKnowledgeBases()) ?? [];
  }

  private async loadDocuments() {
    this.documents = (await this.deps.api.ListDocuments(this.active)) ?? [];
  }

  private async reloadContents() {
    await Promise.all([this.loadDocuments(), this.loadBases()]);
  }

  private fail(action: string, err: unknown) {
    this.deps.notify.toast("error", `${action}: ${errorText(err)}`, 5000);
  }
}
