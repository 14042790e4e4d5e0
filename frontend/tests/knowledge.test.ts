import { describe, expect, it } from "vitest";
import {
  embeddingChoiceFor,
  fileIcon,
  formatIngestedAt,
  formatSize,
  maxOverlap,
  retrievalFromConfig,
  stepText,
  unknownEmbeddingWarning,
  uploadMimeType,
  uploadRefusal,
  type KnowledgeDocument,
} from "../src/lib/knowledge";
import type { Config } from "../src/lib/config";
import { KnowledgePage } from "../src/lib/knowledge_page.svelte";
import { citationSegments, parseKnowledgeSources, sourceLabel } from "../src/lib/knowledge_sources";
import { SettingsStore } from "../src/lib/stores/settings.svelte";
import type { ModelOption } from "../src/lib/types";
import { fakeBridge, heldUpload, recordingNotifier, settle, type Handler } from "./fakes";

const model = (name: string) => ({ name }) as ModelOption;
const MODELS = [model("Tiny-Chat"), model("nomic-embed-text")];
const MiB = 1024 * 1024;

describe("how documents are shown", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [MiB - 1, "1024.0 KB"],
    [MiB, "1.0 MB"],
    [200 * MiB, "200.0 MB"],
  ])("%d bytes are %s", (bytes, shown) => expect(formatSize(bytes)).toBe(shown));

  it.each([
    ["report.pdf", "📕"],
    ["Letter.DOCX", "📘"],
    ["old.doc", "📘"],
    ["archive.tar.yml", "📑"],
    ["main.go", "🔷"],
    ["app.ts", "💙"],
    ["query.sql", "🗄️"],
    ["server.log", "📜"],
    ["Makefile", "📄"],
    ["trailing.", "📄"],
    // Names of the object's own machinery are not extensions with an icon.
    ["odd.constructor", "📄"],
    ["odd.__proto__", "📄"],
  ])("%s gets %s", (name, icon) => expect(fileIcon(name)).toBe(icon));

  it("shows the ingestion time as a local Chinese date and an unreadable one as sent", () => {
    // Noon UTC is the same calendar day in every time zone from -11 to +11.
    expect(formatIngestedAt("2025-03-04T12:00:00Z")).toMatch(/^2025\/0?3\/0?4 \d{1,2}:\d{2}:\d{2}$/);
    expect(formatIngestedAt("2025-03-04T20:00:00.123456+08:00")).toMatch(/^2025\/0?3\/0?4 /);
    expect(formatIngestedAt("yesterday")).toBe("yesterday");
  });
});

describe("knowledge-base citations", () => {
  it("reads the stored references, and nothing from an answer without them or a damaged text", () => {
    const stored = JSON.stringify([
      { knowledge_base: "notes", document_id: "d1", document_name: "a.pdf", chunk_index: 2, score: 0.4, text: "chunk" },
      { document_id: "d2", chunk_index: "x" },
      "not an object",
    ]);
    const sources = parseKnowledgeSources(stored);
    expect(sources).toEqual([
      { knowledge_base: "notes", document_id: "d1", document_name: "a.pdf", chunk_index: 2, score: 0.4, text: "chunk" },
      { knowledge_base: "", document_id: "d2", document_name: "", chunk_index: 0, score: 0, text: "" },
    ]);
    expect(sources.map(sourceLabel)).toEqual(["a.pdf · 分块 3", "d2 · 分块 1"]);
    for (const none of [undefined, "", "{}", "not json"]) expect(parseKnowledgeSources(none)).toEqual([]);
  });

  it.each([
    ["Under the pot [1].", 1, [{ text: "Under the pot " }, { cite: 1, text: "[1]" }, { text: "." }]],
    ["[1][2] both", 2, [{ cite: 1, text: "[1]" }, { cite: 2, text: "[2]" }, { text: " both" }]],
    // Numbers beyond the references, and brackets that are no marker, stay text.
    ["see [3] and [0] and [a] and [12", 2, [{ text: "see [3] and [0] and [a] and [12" }]],
    ["", 1, []],
  ])("splits %j at the markers of %d references", (text, count, segments) => {
    expect(citationSegments(text, count)).toEqual(segments);
  });
});

describe("uploads", () => {
  it("refuses files over 200 MiB only", () => {
    expect(uploadRefusal({ size: 200 * MiB })).toBeNull();
    expect(uploadRefusal({ size: 200 * MiB + 1 })).toBe("文件大小不能超过 200MB");
  });

  it.each([
    ["application/pdf", "application/pdf"],
    ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["text/markdown", "text/markdown"],
    // Types the program would refuse although it accepts the file by its extension.
    ["video/mp2t", ""],
    ["text/javascript", ""],
    ["application/octet-stream", ""],
    ["", ""],
  ])("sends %j as %j", (browserType, sent) => expect(uploadMimeType(browserType)).toBe(sent));
});

describe("retrieval settings", () => {
  it("takes the record's values, the defaults for what is missing, and an overlap below the chunk size", () => {
    expect(retrievalFromConfig({})).toEqual({ topK: 3, minScore: 0.3, chunkSize: 512, chunkOverlap: 64 });
    expect(retrievalFromConfig({ rag_top_k: 7, rag_min_score: 0, rag_chunk_size: 1024, rag_chunk_overlap: 128 })).toEqual({
      topK: 7,
      minScore: 0,
      chunkSize: 1024,
      chunkOverlap: 128,
    });
    // The program reads a size of 0 as its default; an overlap it would refuse is pulled down.
    expect(retrievalFromConfig({ rag_chunk_size: 0, rag_chunk_overlap: 64 }).chunkSize).toBe(512);
    expect(retrievalFromConfig({ rag_chunk_size: 128, rag_chunk_overlap: 512 }).chunkOverlap).toBe(112);
  });

  it.each([
    [128, 112],
    [512, 496],
    [528, 512],
    [4096, 512],
  ])("a chunk size of %d allows an overlap up to %d", (size, overlap) => expect(maxOverlap(size)).toBe(overlap));

  it("puts a configured embedding model into the list when the engine has it, else into the typed field", () => {
    expect(embeddingChoiceFor("nomic-embed-text", MODELS)).toEqual({ listed: "nomic-embed-text", typed: "" });
    expect(embeddingChoiceFor("bge-large-zh-v1.5", MODELS)).toEqual({ listed: "", typed: "bge-large-zh-v1.5" });
    expect(embeddingChoiceFor("", MODELS)).toEqual({ listed: "", typed: "" });
  });

  it("warns about a typed name the engine has no model for", () => {
    expect(unknownEmbeddingWarning(" bge-m3 ", MODELS)).toBe("⚠ 引擎中没有名为「bge-m3」的模型，上传文档将失败");
    expect(unknownEmbeddingWarning("nomic-embed-text", MODELS)).toBe("");
    expect(unknownEmbeddingWarning("  ", MODELS)).toBe("");
  });
});

const BASES = [
  { name: "default", dim: 384, vector_count: 0 },
  { name: "notes", dim: 384, vector_count: 12 },
];
const DOC = {
  id: "d1",
  collection: "notes",
  file_name: "a.pdf",
  file_size: 10,
  mime_type: "application/pdf",
  chunk_count: 2,
  ingested_at: "2025-03-04T12:00:00Z",
};

function setup(handlers: Record<string, Handler> = {}) {
  // The program's record: a change names the members it changes.
  const stored: Partial<Config> = { rag_top_k: 5, rag_chunk_size: 256, rag_chunk_overlap: 32, embedding_model: "bge-m3", search_mode: "auto" };
  const fake = fakeBridge({
    GetAvailableModels: () => MODELS,
    ListKnowledgeBases: () => BASES,
    GetActiveKnowledgeBase: () => "notes",
    IsRAGEnabled: () => false,
    GetConfig: () => ({ ...stored }),
    UpdateConfig: (change: Partial<Config>) => {
      Object.assign(stored, change);
    },
    ListDocuments: () => [DOC],
    ...handlers,
  });
  const notes = recordingNotifier();
  const settings = new SettingsStore(fake.api, notes.notifier);
  const page = new KnowledgePage({
    api: fake.api,
    events: fake.bridge,
    updateConfig: (c) => settings.updateConfig(c),
    notify: notes.notifier,
  });
  return { fake, notes, page, settings };
}

const refuse = (message: string) => () => {
  throw new Error(message);
};

// Only the size is read before sending, and the fake bridge sends nothing: a 200 MiB file costs no memory.
const fakeFile = (name: string, size: number, type = "") => ({ name, size, type }) as File;

/** A program task (an ingestion, a re-embedding) that runs until the test ends it or cancels it. */
function heldTask(cancelledText: string) {
  let end: ((err?: Error) => void) | null = null;
  return {
    run: () => new Promise<void>((resolve, reject) => (end = (err) => (err ? reject(err) : resolve()))),
    finish: () => end?.(),
    cancel: () => end?.(new Error(cancelledText)),
  };
}

const shown = (page: KnowledgePage) => (page.upload ? stepText(page.upload.step) : null);

describe("the knowledge page", () => {
  it("opens with the models first, then the program's state, then the active base's documents", async () => {
    const { fake, page } = setup();
    await page.open();
    const order = fake.calls.map(([m]) => m);
    expect(order[0]).toBe("GetAvailableModels");
    expect(order.at(-1)).toBe("ListDocuments");
    expect(fake.callsOf("ListDocuments")).toEqual([["notes"]]);
    expect(page.active).toBe("notes");
    expect(page.bases).toEqual(BASES);
    expect(page.documents).toEqual([DOC]);
    expect(page.retrieval).toEqual({ topK: 5, minScore: 0.3, chunkSize: 256, chunkOverlap: 32 });
    expect(page.embedding).toEqual({ listed: "", typed: "bge-m3" });
  });

  it("opens at a cited document: its base made active, the document marked, or the user told it is gone", async () => {
    const cases: Array<[string, { knowledgeBase: string; documentId: string }, string, string, string[]]> = [
      ["in the active base", { knowledgeBase: "notes", documentId: "d1" }, "notes", "d1", []],
      ["in another base", { knowledgeBase: "default", documentId: "d1" }, "default", "d1", []],
      ["deleted since", { knowledgeBase: "notes", documentId: "gone" }, "notes", "", ["该文档已不在知识库中"]],
      ["of a deleted base", { knowledgeBase: "old", documentId: "d1" }, "notes", "", ["知识库「old」已不存在"]],
    ];
    for (const [name, focus, active, focused, toasts] of cases) {
      const { fake, notes, page } = setup();
      await page.open(focus);
      expect(page.active, name).toBe(active);
      expect(page.focused, name).toBe(focused);
      expect(notes.toasts.map((t) => t.text), name).toEqual(toasts);
      expect(fake.callsOf("SetActiveKnowledgeBase"), name).toEqual(active === "notes" ? [] : [[active]]);
    }
  });

  it("tells every refused call with its own words and the program's message", async () => {
    const cases: Array<[string, Record<string, Handler>, (p: KnowledgePage) => Promise<unknown>, string]> = [
      ["open", { IsRAGEnabled: refuse("store closed") }, (p) => p.open(), "加载知识库数据失败: store closed"],
      ["switch", { SetActiveKnowledgeBase: refuse("no such") }, (p) => p.switchTo("x"), "切换知识库失败: no such"],
      ["create", { CreateKnowledgeBase: refuse("collection exists") }, (p) => p.create("notes"), "创建失败: collection exists"],
      ["delete base", { DeleteKnowledgeBase: refuse("busy") }, (p) => p.remove("notes"), "删除失败: busy"],
      ["delete document", { DeleteDocument: refuse("gone") }, (p) => p.removeDocument(DOC), "删除文档失败: gone"],
      ["upload", { upload: refuse("文件大小超过限制（最大 200 MB）") }, (p) => p.uploadFiles([fakeFile("a.pdf", 1)]), "上传失败: 文件大小超过限制（最大 200 MB）"],
      ["ingest", { IngestUpload: refuse("不支持的文件类型: .exe") }, (p) => p.uploadFiles([fakeFile("a.exe", 1)]), "上传失败: 不支持的文件类型: .exe"],
      ["re-embed", { ReembedDocuments: refuse("no embedding model") }, (p) => p.reembed(), "重新嵌入失败: no embedding model"],
      ["switch RAG", { SetRAGEnabled: refuse("no store") }, (p) => p.setRAGEnabled(true), "切换 RAG 失败: no store"],
      ["save", { UpdateConfig: refuse("invalid rag_chunk_overlap") }, (p) => p.save(), "保存失败: invalid rag_chunk_overlap"],
    ];
    for (const [name, handlers, act, message] of cases) {
      const { notes, page } = setup(handlers);
      await act(page);
      expect(notes.toasts.map((t) => [t.kind, t.text]), name).toEqual([["error", message]]);
    }
  });

  it("asks for a name before creating, and lists the new base after", async () => {
    const { fake, notes, page } = setup();
    expect(await page.create("  ")).toBe(false);
    expect(fake.callsOf("CreateKnowledgeBase")).toEqual([]);
    expect(notes.toasts.at(-1)?.text).toBe("请输入知识库名称");
    expect(await page.create(" papers ")).toBe(true);
    expect(fake.callsOf("CreateKnowledgeBase")).toEqual([["papers"]]);
    expect(notes.toasts.at(-1)?.text).toBe("知识库创建成功");
    expect(fake.callsOf("ListKnowledgeBases")).toHaveLength(1);
  });

  it("makes default the active base again after deleting one, in the program too", async () => {
    let active = "notes";
    const { fake, page } = setup({
      GetActiveKnowledgeBase: () => active,
      SetActiveKnowledgeBase: (name: string) => void (active = name),
    });
    await page.open();
    await page.remove("notes");
    expect(fake.callsOf("DeleteKnowledgeBase")).toEqual([["notes"]]);
    expect(fake.callsOf("SetActiveKnowledgeBase")).toEqual([["default"]]);
    expect(page.active).toBe("default");
    expect(fake.callsOf("ListDocuments").at(-1)).toEqual(["default"]);
  });

  it("uploads files one by one into the active base, refusing those over the limit without sending them", async () => {
    const progress: string[] = [];
    const { fake, notes, page } = setup({
      IngestUpload: () => void progress.push(`${page.upload?.index}/${page.upload?.total}`),
    });
    await page.open();
    const files = [fakeFile("big.txt", 200 * MiB + 1, "text/plain"), fakeFile("a.md", 2, "text/markdown"), fakeFile("b.ts", 1, "video/mp2t")];
    await page.uploadFiles(files);
    expect(fake.callsOf("upload").map(([file]) => file)).toEqual([files[1], files[2]]);
    expect(fake.callsOf("IngestUpload")).toEqual([
      ["notes", "up1", "a.md", "text/markdown"],
      ["notes", "up2", "b.ts", ""],
    ]);
    expect(progress).toEqual(["2/3", "3/3"]);
    expect(notes.toasts.map((t) => t.text)).toEqual(["文件大小不能超过 200MB", "a.md 上传成功", "b.ts 上传成功"]);
    expect(page.upload).toBeNull();
  });

  it("shows a file's bytes being sent, then its chunks being embedded, from its own task's events", async () => {
    const sending = heldUpload();
    const ingesting = heldTask("上传已取消");
    const { fake, notes, page } = setup({ upload: sending.handler, IngestUpload: ingesting.run });
    await page.open();
    const done = page.uploadFiles([fakeFile("a.md", 60 * MiB, "text/markdown")]);
    await settle();
    expect(shown(page)).toBe("上传中 0.0 / 60.0 MB");
    sending.progress(12.3 * MiB);
    expect(shown(page)).toBe("上传中 12.3 / 60.0 MB");
    sending.finish("u1");
    await settle();
    expect(shown(page)).toBe("解析中…");
    const event = { collection: "notes", file_name: "a.md", stage: "embedding", total: 40 };
    fake.emit("rag:progress", { ...event, task_id: "u1", done: 0 });
    expect(shown(page)).toBe("嵌入中 0 / 40 分块");
    fake.emit("rag:progress", { ...event, task_id: "u1", done: 32 });
    fake.emit("rag:progress", { ...event, task_id: "reembed:notes", done: 40 });
    expect(shown(page)).toBe("嵌入中 32 / 40 分块");
    ingesting.finish();
    await done;
    expect(notes.toasts.map((t) => [t.kind, t.text])).toEqual([["success", "a.md 上传成功"]]);
    expect(page.upload).toBeNull();
    expect(fake.listenerCount()).toBe(0);
  });

  it.each([
    ["while its bytes are sent", false, []],
    ["while the program embeds it", true, [["u1"]]],
  ])("cancels an upload %s, tells it as cancelled and sends no more files", async (_, sent, cancelCalls) => {
    const sending = heldUpload();
    const ingesting = heldTask("上传已取消");
    const { fake, notes, page } = setup({ upload: sending.handler, IngestUpload: ingesting.run, CancelKnowledgeTask: ingesting.cancel });
    await page.open();
    const done = page.uploadFiles([fakeFile("a.md", 10, "text/markdown"), fakeFile("b.md", 10, "text/markdown")]);
    await settle();
    if (sent) {
      sending.finish("u1");
      await settle();
    }
    page.cancelUpload();
    expect(page.upload?.cancelling).toBe(true);
    await done;
    expect(fake.callsOf("CancelKnowledgeTask")).toEqual(cancelCalls);
    expect(fake.callsOf("upload")).toHaveLength(1);
    expect(notes.toasts.map((t) => [t.kind, t.text])).toEqual([["info", "a.md 上传已取消"]]);
    expect(page.upload).toBeNull();
  });

  it("marks stale documents and re-embeds them with progress, reloading the list after", async () => {
    const reembedding = heldTask("重新嵌入已取消");
    let docs: KnowledgeDocument[] = [{ ...DOC, embedding_stale: true }];
    const { fake, notes, page } = setup({ ListDocuments: () => docs, ReembedDocuments: reembedding.run });
    await page.open();
    expect(page.hasStaleDocuments).toBe(true);
    const done = page.reembed();
    expect(fake.callsOf("ReembedDocuments")).toEqual([["notes"]]);
    fake.emit("rag:progress", { task_id: "reembed:notes", collection: "notes", file_name: "a.pdf", stage: "embedding", done: 32, total: 64 });
    expect(page.reembedding).toMatchObject({ fileName: "a.pdf", step: { stage: "embedding", done: 32, total: 64 } });
    docs = [DOC];
    reembedding.finish();
    await done;
    expect(notes.toasts.map((t) => [t.kind, t.text])).toEqual([["success", "重新嵌入完成"]]);
    expect(page.reembedding).toBeNull();
    expect(page.hasStaleDocuments).toBe(false);
  });

  it("cancels a re-embedding through the program and tells it as cancelled", async () => {
    const reembedding = heldTask("重新嵌入已取消");
    const { fake, notes, page } = setup({ ReembedDocuments: reembedding.run, CancelKnowledgeTask: reembedding.cancel });
    await page.open();
    const done = page.reembed();
    page.cancelReembed();
    await done;
    expect(fake.callsOf("CancelKnowledgeTask")).toEqual([["reembed:notes"]]);
    expect(notes.toasts.map((t) => [t.kind, t.text])).toEqual([["info", "重新嵌入已取消"]]);
  });

  it("turns web search off in the record when retrieval is turned on", async () => {
    const { fake, notes, page, settings } = setup();
    await page.setRAGEnabled(true);
    expect(fake.callsOf("SetRAGEnabled")).toEqual([[true]]);
    expect(fake.callsOf("UpdateConfig").at(-1)?.[0]).toMatchObject({ search_mode: "off" });
    expect(settings.searchMode).toBe("off");
    expect(notes.toasts.at(-1)).toEqual({ kind: "success", text: "RAG 已开启，已自动关闭联网搜索", ms: 3500 });
    await page.setRAGEnabled(false);
    expect(fake.callsOf("UpdateConfig")).toHaveLength(1);
    expect(notes.toasts.at(-1)).toEqual({ kind: "info", text: "RAG 已关闭", ms: 2000 });
    expect(page.ragEnabled).toBe(false);
  });

  it("saves the retrieval settings as a change of those members and keeps them when the program refuses", async () => {
    const { fake, page } = setup();
    await page.open();
    page.retrieval.topK = 8;
    page.pickEmbedding("nomic-embed-text");
    page.typeEmbedding("bge-base-en-v1.5");
    page.setChunkSize(128);
    await page.save();
    expect(fake.callsOf("UpdateConfig").at(-1)?.[0]).toEqual({
      rag_top_k: 8,
      rag_min_score: 0.3,
      rag_chunk_size: 128,
      rag_chunk_overlap: 32,
      embedding_model: "bge-base-en-v1.5",
    });
    page.setChunkSize(1024);
    page.retrieval.chunkOverlap = 256;
    page.setChunkSize(192);
    expect(page.retrieval.chunkOverlap).toBe(176);

    fake.handlers.UpdateConfig = refuse("invalid");
    await page.save();
    expect(page.retrieval).toMatchObject({ chunkSize: 192, chunkOverlap: 176 });
    expect(page.saving).toBe(false);
  });
});
