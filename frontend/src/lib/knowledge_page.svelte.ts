// The state and actions of the knowledge-base page. One is made each time the page opens and
// dropped when it closes, so every visit starts from what the program holds. Every failed call
// is told to the user with the action's own words and the program's message; a task the user
// cancelled is told as such, not as a failure.
import type { Api } from "./api";
import type { Bridge } from "./bridge";
import type { Config } from "./config";
import {
  chosenEmbeddingModel,
  DEFAULT_KNOWLEDGE_BASE,
  DEFAULT_RETRIEVAL,
  embeddingChoiceFor,
  maxOverlap,
  progressFor,
  reembedTaskId,
  retrievalFromConfig,
  uploadMimeType,
  uploadRefusal,
  type EmbeddingChoice,
  type KnowledgeBase,
  type KnowledgeDocument,
  type RagProgress,
  type TaskStep,
} from "./knowledge";
import type { DocumentRef } from "./knowledge_sources";
import { errorText } from "./stores/settings.svelte";
import type { Notifier } from "./stores/ui.svelte";
import type { ModelOption } from "./types";

export interface KnowledgePageDeps {
  api: Api;
  /** The program's events: rag:progress is followed while one of the page's tasks runs. */
  events: Pick<Bridge, "on">;
  /** Saves a change to the configuration record (the settings store's updateConfig). */
  updateConfig: (change: Partial<Config>) => Promise<void>;
  notify: Notifier;
}

export interface UploadProgress {
  index: number; // 1-based
  total: number;
  fileName: string;
  step: TaskStep;
  cancelling: boolean;
}

export interface ReembedProgress {
  collection: string;
  /** The document being embedded, once the program has named one. */
  fileName: string;
  step: TaskStep;
  cancelling: boolean;
}

/** The file being uploaded: how to stop its bytes while they go, and its id once they are there. */
interface UploadTask {
  abort: AbortController;
  uploadId: string;
}

export class KnowledgePage {
  bases = $state<KnowledgeBase[]>([]);
  active = $state(DEFAULT_KNOWLEDGE_BASE);
  documents = $state<KnowledgeDocument[]>([]);
  /** The document a citation opened the page at; marked in the list. */
  focused = $state("");
  ragEnabled = $state(false);
  retrieval = $state({ ...DEFAULT_RETRIEVAL });
  embedding = $state<EmbeddingChoice>({ listed: "", typed: "" });
  models = $state<ModelOption[]>([]);
  upload = $state<UploadProgress | null>(null);
  reembedding = $state<ReembedProgress | null>(null);
  saving = $state(false);
  private uploadTask: UploadTask | null = null;

  constructor(private deps: KnowledgePageDeps) {}

  get embeddingModel(): string {
    return chosenEmbeddingModel(this.embedding);
  }

  get hasStaleDocuments(): boolean {
    return this.documents.some((doc) => doc.embedding_stale);
  }

  /** Reads what the program holds; `focus`, a cited document, is then shown in its base. */
  async open(focus: DocumentRef | null = null) {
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
      return;
    }
    if (focus) await this.focus(focus);
  }

  // A cited document's base becomes the active one, as choosing it in the list does.
  private async focus({ knowledgeBase, documentId }: DocumentRef) {
    if (knowledgeBase !== this.active) {
      if (!this.bases.some((b) => b.name === knowledgeBase)) {
        this.deps.notify.toast("warning", `知识库「${knowledgeBase}」已不存在`);
        return;
      }
      await this.switchTo(knowledgeBase);
      if (this.active !== knowledgeBase) return;
    }
    if (this.documents.some((doc) => doc.id === documentId)) this.focused = documentId;
    else this.deps.notify.toast("warning", "该文档已不在知识库中");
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

  /**
   * Uploads the files one after the other into the knowledge base active at the start; a
   * cancel stops the file under way and leaves the rest unsent.
   */
  async uploadFiles(files: File[]) {
    if (this.upload) return;
    const collection = this.active;
    try {
      for (const [at, file] of files.entries()) {
        const step: TaskStep = { stage: "sending", sent: 0, total: file.size };
        this.upload = { index: at + 1, total: files.length, fileName: file.name, step, cancelling: false };
        await this.uploadOne(collection, file);
        if (this.upload?.cancelling) break;
      }
    } finally {
      this.upload = null;
    }
  }

  /** Stops the bytes still being sent, or asks the program to stop ingesting what it has. */
  cancelUpload() {
    const task = this.uploadTask;
    if (!task || !this.upload || this.upload.cancelling) return;
    this.upload.cancelling = true;
    if (task.uploadId) void this.cancelTask(task.uploadId, this.upload);
    else task.abort.abort();
  }

  private async uploadOne(collection: string, file: File) {
    const refusal = uploadRefusal(file);
    if (refusal) {
      this.deps.notify.toast("error", refusal);
      return;
    }
    const { api } = this.deps;
    const task: UploadTask = { abort: new AbortController(), uploadId: "" };
    this.uploadTask = task;
    try {
      const sent = await api.upload(file, {
        signal: task.abort.signal,
        onProgress: (sent, total) => this.setUploadStep({ stage: "sending", sent, total }),
      });
      task.uploadId = sent.upload_id;
      this.setUploadStep({ stage: "processing" });
      await this.follow(
        task.uploadId,
        () => api.IngestUpload(collection, task.uploadId, file.name, uploadMimeType(file.type)),
        (p) => this.setUploadStep({ stage: "embedding", done: p.done, total: p.total }),
      );
      this.deps.notify.toast("success", `${file.name} 上传成功`);
      await this.reloadContents();
    } catch (err) {
      if (this.upload?.cancelling) this.deps.notify.toast("info", `${file.name} 上传已取消`);
      else this.fail("上传失败", err);
    } finally {
      this.uploadTask = null;
    }
  }

  private setUploadStep(step: TaskStep) {
    if (this.upload) this.upload.step = step;
  }

  /** Re-embeds the active base's stale documents with the embedding model now in force. */
  async reembed() {
    if (this.reembedding) return;
    const collection = this.active;
    this.reembedding = { collection, fileName: "", step: { stage: "processing" }, cancelling: false };
    try {
      await this.follow(
        reembedTaskId(collection),
        () => this.deps.api.ReembedDocuments(collection),
        (p) => {
          if (!this.reembedding) return;
          this.reembedding.fileName = p.file_name;
          this.reembedding.step = { stage: "embedding", done: p.done, total: p.total };
        },
      );
      this.deps.notify.toast("success", "重新嵌入完成");
    } catch (err) {
      if (this.reembedding?.cancelling) this.deps.notify.toast("info", "重新嵌入已取消");
      else this.fail("重新嵌入失败", err);
    } finally {
      this.reembedding = null;
    }
    // A cancelled or failed run may still have re-embedded some documents.
    try {
      await this.reloadContents();
    } catch (err) {
      this.fail("加载知识库数据失败", err);
    }
  }

  cancelReembed() {
    if (!this.reembedding || this.reembedding.cancelling) return;
    this.reembedding.cancelling = true;
    void this.cancelTask(reembedTaskId(this.reembedding.collection), this.reembedding);
  }

  /** A refused cancel leaves the task running, so it may be cancelled again. */
  private async cancelTask(taskId: string, progress: { cancelling: boolean }) {
    try {
      await this.deps.api.CancelKnowledgeTask(taskId);
    } catch (err) {
      progress.cancelling = false;
      this.fail("取消失败", err);
    }
  }

  /** Runs a program task while handing its rag:progress events to onProgress. */
  private async follow(taskId: string, run: () => Promise<void>, onProgress: (p: RagProgress) => void) {
    const stop = this.deps.events.on("rag:progress", (payload) => {
      const progress = progressFor(taskId, payload);
      if (progress) onProgress(progress);
    });
    try {
      await run();
    } finally {
      stop();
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
