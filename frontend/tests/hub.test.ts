import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, type Config } from "../src/lib/config";
import { formatBytes, formatCount, formatEta, formatSpeed, percentOf } from "../src/lib/format";
import {
  featuredChatModel,
  noOfferText,
  offerStep,
  progressText,
  recommendedRequest,
  recommendedSize,
  roleChange,
  roleOfRepository,
  type DownloadedModel,
  type ModelDownload,
  type RecommendedModel,
} from "../src/lib/hub";
import { RecommendedModels } from "../src/lib/recommended_models.svelte";
import { ModelHub } from "../src/lib/settings/model_hub.svelte";
import { SettingsEditor } from "../src/lib/settings/settings_editor.svelte";
import { DownloadsStore } from "../src/lib/stores/downloads.svelte";
import { SettingsStore } from "../src/lib/stores/settings.svelte";
import { fakeBridge, recordingNotifier, settle, type Handler } from "./fakes";
import { hubModel, modelDownload, recommendedModel } from "./hub_fixtures";

const GB = 1024 ** 3;
const MB = 1024 ** 2;

describe("amounts", () => {
  it.each<[string, string, string]>([
    ["no bytes", formatBytes(0), "0 B"],
    ["bytes", formatBytes(512), "512 B"],
    ["kilobytes", formatBytes(1536), "1.5 KB"],
    ["a model's gigabytes", formatBytes(1.2 * GB), "1.2 GB"],
    ["whole hundreds", formatBytes(150 * MB), "150 MB"],
    ["an unknown size", formatBytes(Number.NaN), "0 B"],
    ["a speed", formatSpeed(3.14 * MB), "3.1 MB/s"],
    ["a slow speed, still in MB/s", formatSpeed(32 * 1024), "0.03 MB/s"],
    ["an unknown speed", formatSpeed(0), ""],
    ["an unknown time left", formatEta(-1), ""],
    ["the last second", formatEta(0), "即将完成"],
    ["seconds, rounded up", formatEta(39.2), "约 40 秒"],
    ["minutes, rounded up", formatEta(150), "约 3 分钟"],
    ["a whole hour", formatEta(3600), "约 1 小时"],
    ["hours and minutes", formatEta(2 * 3600 + 4 * 60 + 1), "约 2 小时 5 分钟"],
    ["a small count", formatCount(9876), "9876"],
    ["ten thousands", formatCount(123_456), "12.3万"],
    ["hundred millions", formatCount(250_000_000), "2.5亿"],
  ])("writes %s as %j", (_, written, expected) => {
    expect(written).toBe(expected);
  });

  it.each([
    [0, 100, 0],
    [50, 0, 0], // the size is not known yet
    [1, 3, 33],
    [999, 1000, 99], // never 100 % before the last byte
    [1000, 1000, 100],
  ])("%i of %i bytes is %i %%", (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });

  it("tells a download's progress with speed and time left once they are known", () => {
    const running = modelDownload({ done: 1.2 * GB, total: 3 * GB });
    expect(progressText(running)).toBe("40% · 1.2 GB / 3 GB");
    expect(progressText({ ...running, speed: 3.1 * MB, eta_seconds: 170 })).toBe("40% · 1.2 GB / 3 GB · 3.1 MB/s · 剩余约 3 分钟");
    expect(progressText(modelDownload({ done: 10, total: 0 }))).toBe("0%");
  });
});

describe("hub rules", () => {
  const small = recommendedModel({ id: "chat-small" });
  const best = recommendedModel({ id: "chat-medium", recommended: true });
  const missing = recommendedModel({ id: "chat-large", available: false, unavailable_reason: "模型中心上没有这个仓库或文件", model: null, size: 0 });
  const embedding = recommendedModel({ id: "embedding", role: "embedding", recommended: true });

  it.each<[string, RecommendedModel[], string | null]>([
    ["the recommended chat model, wherever it stands", [small, best], "chat-medium"],
    ["else the first chat model the hub has", [missing, embedding, small], "chat-small"],
    ["nothing when the hub has none", [missing, embedding], null],
    ["nothing before the list came", [], null],
  ])("offers first %s", (_, models, id) => {
    expect(featuredChatModel(models)?.id ?? null).toBe(id);
  });

  it("downloads a chat model with its projector, counted in its size, and an embedding model alone", () => {
    const vision = recommendedModel({ model: hubModel({ projector: "mmproj-F16.gguf", projector_size: 600 }), size: 4000 });
    expect(recommendedRequest(vision)).toEqual({ repository: "Qwen/Qwen3-8B-GGUF", name: "Qwen3-8B-Q4_K_M.gguf", with_projector: true, role: "chat" });
    expect(recommendedSize(vision)).toBe(4600);
    const embedder = { ...vision, role: "embedding" as const };
    expect(recommendedRequest(embedder)?.with_projector).toBe(false);
    expect(recommendedSize(embedder)).toBe(4000);
    expect(recommendedRequest(missing)).toBeNull();
  });

  it.each<[string, ModelDownload | null, boolean, string]>([
    ["never asked for", null, false, "start"],
    ["in the folder from an earlier run", null, true, "done"],
    ["queued", modelDownload({ state: "queued" }), false, "running"],
    ["downloading", modelDownload(), false, "running"],
    ["cancelled", modelDownload({ state: "cancelled" }), false, "resume"],
    ["failed", modelDownload({ state: "failed" }), false, "retry"],
    ["done", modelDownload({ state: "done" }), false, "done"],
  ])("a model %s offers %s", (_, latest, downloaded, step) => {
    expect(offerStep(latest, downloaded)).toBe(step);
  });

  it.each<[string, Partial<ModelDownload>, Partial<Config> | null]>([
    ["an embedding model by its name", { offer: "embedding", model_name: "Qwen3-Embedding-0.6B" }, { embedding_model: "Qwen3-Embedding-0.6B" }],
    ["a reranker by its path", { offer: "reranker", model_name: "bge", path: "/app/models/a__b/bge-Q8_0.gguf" }, { reranker_model_path: "/app/models/a__b/bge-Q8_0.gguf" }],
    ["nothing for a chat model", { offer: "", model_name: "Qwen3-8B" }, null],
  ])("a finished download takes its knowledge-base role: %s", (_, change, config) => {
    expect(roleChange(modelDownload({ state: "done", ...change }))).toEqual(config);
    expect(roleChange(modelDownload({ state: "downloading", ...change }))).toBeNull();
  });

  it.each([
    ["gpustack/bge-reranker-v2-m3-GGUF", "reranker"],
    ["Qwen/Qwen3-Embedding-0.6B-GGUF", "embedding"],
    ["Qwen/Qwen3-8B-GGUF", "chat"],
  ])("a model of %s is downloaded as a %s model", (repository, role) => {
    expect(roleOfRepository(repository)).toBe(role);
  });

  it("says why nothing is offered: the hub not reached, or the program's reason", () => {
    expect(noOfferText(null, "无法连接")).toBe("暂时无法连接模型中心，可以按下面的方法手动添加模型。");
    expect(noOfferText([embedding, missing], "")).toBe("模型中心暂时无法提供推荐模型：模型中心上没有这个仓库或文件");
  });
});

/** The queue of a program with no downloads unless told otherwise, followed from the start. */
function downloadsProgram(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({ GetModelDownloads: () => [], ...handlers });
  const notes = recordingNotifier();
  const store = new DownloadsStore(fake.api, fake.bridge, notes.notifier);
  store.start();
  return { fake, notes, store };
}

describe("downloads", () => {
  it("follows each download by its id, newest last, and tells the running one and a model's latest", async () => {
    const { fake, store } = downloadsProgram({ GetModelDownloads: () => [modelDownload({ id: "old", state: "cancelled" })] });
    await settle();
    fake.emit("hub:download", modelDownload({ id: "new", state: "queued" }));
    fake.emit("hub:download", modelDownload({ id: "new", done: 10 }));
    fake.emit("hub:download", { unrelated: true });
    expect(store.items.map((d) => [d.id, d.state])).toEqual([
      ["old", "cancelled"],
      ["new", "downloading"],
    ]);
    expect(store.running?.id).toBe("new");
    expect(store.latestFor("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf")?.id).toBe("new");
    expect(store.latestFor("Qwen/Qwen3-8B-GGUF", "other.gguf")).toBeNull();
    // The cancelled one was asked for again under a new id: only the new one is offered.
    expect(store.items.map((d) => store.superseded(d))).toEqual([true, false]);
  });

  it("lays the events that came while the list was read over the list", async () => {
    let answer!: (list: ModelDownload[]) => void;
    const { fake, store } = downloadsProgram({ GetModelDownloads: () => new Promise((resolve) => (answer = resolve)) });
    fake.emit("hub:download", modelDownload({ id: "a", state: "done", done: 100 }));
    fake.emit("hub:download", modelDownload({ id: "b", state: "queued" }));
    answer([modelDownload({ id: "a", done: 40 }), modelDownload({ id: "c", state: "failed" })]);
    await settle();
    expect(store.items.map((d) => [d.id, d.state])).toEqual([
      ["a", "done"],
      ["c", "failed"],
      ["b", "queued"],
    ]);
    // Once read, an event is taken as it comes.
    fake.emit("hub:download", modelDownload({ id: "c", state: "queued" }));
    expect(store.items[1].state).toBe("queued");
  });

  it("tells each finish once, to each handler until it is removed", async () => {
    const { fake, store } = downloadsProgram();
    await settle();
    const told: string[] = [];
    const remove = store.whenFinished((d) => told.push(d.id));
    fake.emit("hub:download", modelDownload({ id: "a" }));
    fake.emit("hub:download", modelDownload({ id: "a", state: "done" }));
    fake.emit("hub:download", modelDownload({ id: "a", state: "done" }));
    remove();
    fake.emit("hub:download", modelDownload({ id: "b", state: "done" }));
    expect(told).toEqual(["a"]);
  });

  it("queues a model, keeping the events that came before the answer", async () => {
    const { fake, store } = downloadsProgram({
      DownloadHubModel: () => {
        fake.emit("hub:download", modelDownload({ id: "q", done: 5 }));
        return modelDownload({ id: "q", state: "queued" });
      },
    });
    await settle();
    const request = { repository: "Qwen/Qwen3-8B-GGUF", name: "Qwen3-8B-Q4_K_M.gguf", with_projector: false, role: "chat" as const };
    expect(await store.download(request)).toBe(true);
    expect(fake.callsOf("DownloadHubModel")).toEqual([[request]]);
    expect(store.items).toHaveLength(1);
    expect(store.items[0]).toMatchObject({ state: "downloading", done: 5 });
  });

  it("takes the answer as news for a stopped download asked for again under its id", async () => {
    const { fake, store } = downloadsProgram({ DownloadHubModel: () => modelDownload({ id: "q", state: "queued", done: 70 }) });
    await settle();
    fake.emit("hub:download", modelDownload({ id: "q", state: "cancelled", done: 70 }));
    await store.retry(store.items[0]);
    expect(store.items.map((d) => d.state)).toEqual(["queued"]);
  });

  it("keeps a refusal beside its model until the model is asked for again, and tells it", async () => {
    let refuse = true;
    const { notes, store } = downloadsProgram({
      DownloadHubModel: () => {
        if (refuse) throw new Error("该模型仓库需要访问令牌");
        return modelDownload({ state: "queued" });
      },
    });
    const request = { repository: "meta/Llama-GGUF", name: "l.gguf", with_projector: false, role: "chat" as const };
    expect(await store.download(request)).toBe(false);
    expect(store.refusalFor("meta/Llama-GGUF", "l.gguf")).toBe("该模型仓库需要访问令牌");
    expect(notes.toasts.at(-1)).toMatchObject({ kind: "error", text: "无法下载 l.gguf：该模型仓库需要访问令牌" });
    refuse = false;
    await store.download(request);
    expect(store.refusalFor("meta/Llama-GGUF", "l.gguf")).toBe("");
  });

  it("asks for a stopped download again as this page asked for it, and by its record otherwise", async () => {
    const { fake, store } = downloadsProgram({ DownloadHubModel: () => null });
    const asked = { repository: "r/vision-GGUF", name: "v.gguf", with_projector: true, role: "chat" as const };
    await store.download(asked);
    await store.retry(modelDownload({ repository: "r/vision-GGUF", name: "v.gguf", state: "cancelled" }));
    await store.retry(modelDownload({ repository: "r/emb-GGUF", name: "e.gguf", role: "embedding", state: "failed" }));
    expect(fake.callsOf("DownloadHubModel").map(([r]) => r)).toEqual([
      asked,
      asked,
      { repository: "r/emb-GGUF", name: "e.gguf", with_projector: false, role: "embedding" },
    ]);
  });

  it("cancels by id and tells a refused cancel", async () => {
    const { fake, notes, store } = downloadsProgram({
      CancelModelDownload: (id: string) => {
        if (id === "gone") throw new Error("没有这个下载");
      },
    });
    await store.cancel("d1");
    await store.cancel("gone");
    expect(fake.callsOf("CancelModelDownload")).toEqual([["d1"], ["gone"]]);
    expect(notes.toasts).toEqual([{ kind: "error", text: "取消下载失败：没有这个下载", ms: 4000 }]);
  });
});

describe("recommended models", () => {
  it("keeps only the latest answer and the list it had when the hub cannot be reached", async () => {
    const answers: Array<(list: RecommendedModel[]) => void> = [];
    let reachable = true;
    const fake = fakeBridge({
      GetRecommendedModels: () => {
        if (!reachable) throw new Error("无法连接模型中心");
        return new Promise((resolve) => answers.push(resolve));
      },
    });
    const models = new RecommendedModels(fake.api);
    const first = models.load();
    const second = models.load();
    answers[1]([recommendedModel({ id: "new" })]);
    answers[0]([recommendedModel({ id: "old" })]);
    await Promise.all([first, second]);
    expect(models.list?.map((m) => m.id)).toEqual(["new"]);
    expect(models.loading).toBe(false);

    reachable = false;
    await models.load();
    expect(models.error).toBe("无法连接模型中心");
    expect(models.list?.map((m) => m.id)).toEqual(["new"]);
    await models.ensure();
    expect(fake.callsOf("GetRecommendedModels")).toHaveLength(3);
  });

  it("marks the entries of a downloaded file by repository and file name", async () => {
    const fake = fakeBridge({
      GetRecommendedModels: () => [recommendedModel({ id: "a" }), recommendedModel({ id: "b", repository: "other/repo-GGUF" })],
    });
    const models = new RecommendedModels(fake.api);
    await models.load();
    models.setDownloaded("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", true);
    expect(models.list?.map((m) => m.downloaded)).toEqual([true, false]);
  });
});

const DOWNLOADED: DownloadedModel = { model_name: "Qwen3-8B", path: "/app/models/Qwen__Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf", size: 5 * GB, repository: "Qwen/Qwen3-8B-GGUF" };

/** The settings page's hub part over a program that keeps its config, folder and token in memory. */
async function hubSection(handlers: Record<string, Handler> = {}) {
  const program = { config: { ...DEFAULT_CONFIG } as Config, folder: [DOWNLOADED], token: "" };
  const fake = fakeBridge({
    GetConfig: () => ({ ...program.config }),
    UpdateConfig: (change: Partial<Config>) => void (program.config = { ...program.config, ...change }),
    GetRecommendedModels: () => [recommendedModel({ downloaded: true })],
    GetDownloadedModels: () => [...program.folder],
    DeleteModel: (name: string) => void (program.folder = program.folder.filter((m) => m.model_name !== name)),
    HasHubToken: () => program.token !== "",
    SetHubToken: (token: string) => void (program.token = token),
    GetModelDownloads: () => [],
    GetSearchAPIKeys: () => ({ ollama_api_key_set: false, tavily_api_key_set: false }),
    GetSmartParams: () => ({ hardware: {}, model: {}, params: {}, overrides: {} }),
    ...handlers,
  });
  const notes = recordingNotifier();
  const settings = new SettingsStore(fake.api, notes.notifier);
  const editor = new SettingsEditor(fake.api, settings, notes.notifier);
  await editor.open();
  const downloads = new DownloadsStore(fake.api, fake.bridge, notes.notifier);
  downloads.start();
  const recommended = new RecommendedModels(fake.api);
  const hub = new ModelHub({ api: fake.api, downloads, recommended, settings, editor, notify: notes.notifier });
  await hub.open();
  return { program, fake, notes, editor, recommended, hub };
}

describe("the settings page's model hub", () => {
  it("opens with the recommended models, the folder's models and the token flag, and follows finished downloads until closed", async () => {
    const { fake, recommended, hub } = await hubSection();
    expect(recommended.list?.[0].downloaded).toBe(true);
    expect(hub.downloaded).toEqual([DOWNLOADED]);
    expect(hub.hasDownloaded("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf")).toBe(true);
    expect(hub.hasDownloaded("Other/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf")).toBe(false);
    expect(hub.tokenSet).toBe(false);

    fake.emit("hub:download", modelDownload({ state: "done" }));
    await settle();
    expect(fake.callsOf("GetDownloadedModels")).toHaveLength(2);
    hub.close();
    fake.emit("hub:download", modelDownload({ id: "d2", state: "done" }));
    await settle();
    expect(fake.callsOf("GetDownloadedModels")).toHaveLength(2);
  });

  it("searches with the trimmed words, and a new search closes the open repository", async () => {
    const { fake, hub } = await hubSection({
      SearchHubModels: () => [{ id: "Qwen/Qwen3-8B-GGUF", downloads: 5, likes: 1, gated: false }],
      GetHubRepositoryModels: () => [hubModel()],
    });
    hub.query = "   ";
    await hub.search();
    expect(fake.callsOf("SearchHubModels")).toHaveLength(0);
    hub.query = " qwen3 ";
    await hub.search();
    await hub.openRepository("Qwen/Qwen3-8B-GGUF");
    expect(hub.repositoryModels).toEqual([hubModel()]);
    await hub.search();
    expect(fake.callsOf("SearchHubModels")).toEqual([["qwen3"], ["qwen3"]]);
    expect([hub.repository, hub.repositoryModels]).toEqual(["", null]);
  });

  it("says why a search or a listing failed", async () => {
    const { hub } = await hubSection({
      SearchHubModels: () => {
        throw new Error("the hub answered 503");
      },
      GetHubRepositoryModels: () => {
        throw new Error("模型中心上没有这个仓库或文件");
      },
    });
    hub.query = "x";
    await hub.search();
    await hub.openRepository("a/b");
    expect(hub.searchError).toBe("搜索失败：the hub answered 503");
    expect(hub.listError).toBe("读取仓库的模型失败：模型中心上没有这个仓库或文件");
    expect(hub.listing).toBe(false);
  });

  it("lists the repository opened last, and opening the open one closes it", async () => {
    const answers = new Map<string, () => void>();
    const { hub } = await hubSection({
      GetHubRepositoryModels: (id: string) => new Promise((resolve) => answers.set(id, () => resolve([hubModel({ name: `${id}.gguf` })]))),
    });
    const first = hub.openRepository("a/first");
    const second = hub.openRepository("a/second");
    answers.get("a/second")!();
    answers.get("a/first")!();
    await Promise.all([first, second]);
    expect(hub.repository).toBe("a/second");
    expect(hub.repositoryModels?.map((m) => m.name)).toEqual(["a/second.gguf"]);
    await hub.openRepository("a/second");
    expect(hub.repository).toBe("");
  });

  it.each<[string, string, boolean, boolean]>([
    ["a model with its projector ticked", "", true, true],
    ["a model with its projector left out", "", false, false],
    ["a reranker of a reranker repository", "gpustack/bge-reranker-v2-m3-GGUF", true, true],
  ])("downloads %s", async (_, repository, ticked, withProjector) => {
    const { fake, hub } = await hubSection({ GetHubRepositoryModels: () => [] });
    await hub.openRepository(repository || "Qwen/Qwen3-8B-GGUF");
    const model = hubModel({ projector: "mmproj-F16.gguf", projector_size: 600 });
    hub.setProjector(model.name, ticked);
    await hub.downloadModel(model);
    expect(fake.callsOf("DownloadHubModel")[0][0]).toEqual({
      repository: repository || "Qwen/Qwen3-8B-GGUF",
      name: model.name,
      with_projector: withProjector,
      role: repository ? "reranker" : "chat",
    });
  });

  it("never asks for a projector the model lacks", async () => {
    const { fake, hub } = await hubSection({ GetHubRepositoryModels: () => [] });
    await hub.openRepository("Qwen/Qwen3-8B-GGUF");
    hub.setProjector("Qwen3-8B-Q4_K_M.gguf", true);
    await hub.downloadModel(hubModel());
    expect(fake.callsOf("DownloadHubModel")[0][0]).toMatchObject({ with_projector: false });
  });

  it("puts a finished reranker to use: saved, shown by the page's copy, and not saved back over", async () => {
    const { program, editor, notes, hub } = await hubSection();
    const reranker = modelDownload({ state: "done", offer: "reranker", model_name: "bge", path: "/app/models/g__b/bge-Q8_0.gguf" });
    await hub.useInRole(reranker);
    expect(program.config.reranker_model_path).toBe("/app/models/g__b/bge-Q8_0.gguf");
    expect(editor.draft.reranker_model_path).toBe("/app/models/g__b/bge-Q8_0.gguf");
    expect(editor.modified).toBe(false);
    expect(notes.toasts.at(-1)).toMatchObject({ kind: "success", text: "已将 bge 设为重排序模型" });
  });

  it("deletes a model of the folder through the program, and its recommended entry is no longer downloaded", async () => {
    const { fake, recommended, hub } = await hubSection();
    await hub.deleteDownloaded(DOWNLOADED);
    expect(fake.callsOf("DeleteModel")).toEqual([["Qwen3-8B"]]);
    expect(fake.callsOf("ReloadModels")).toHaveLength(1);
    expect(hub.downloaded).toEqual([]);
    expect(recommended.list?.[0].downloaded).toBe(false);
  });

  it("stores and clears the token, learning only whether one is set", async () => {
    const { fake, hub } = await hubSection();
    await hub.saveToken("hf_secret");
    expect(hub.tokenSet).toBe(true);
    await hub.saveToken("");
    expect(hub.tokenSet).toBe(false);
    expect(fake.callsOf("SetHubToken")).toEqual([["hf_secret"], [""]]);
  });
});
