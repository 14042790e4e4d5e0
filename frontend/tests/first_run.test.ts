import { describe, expect, it } from "vitest";
import { folderModelsText } from "../src/lib/model_folders.svelte";
import { APP_MODELS_SOURCE, deletable, groupBySource } from "../src/lib/model_sources";
import { FirstRunStore } from "../src/lib/stores/first_run.svelte";
import { SettingsStore } from "../src/lib/stores/settings.svelte";
import type { EngineInfo, ModelFolder, ModelOption, ServerStatus, SetupState } from "../src/lib/types";
import { fakeBridge, recordingNotifier, settle, type Handler } from "./fakes";

const BUILT_ENGINE: EngineInfo = { path: "/home/u/llama.cpp/build/bin/llama-server", version: "version: 1 (abc)", origin: "build" };
const HUB_CACHE: ModelFolder = {
  path: "/home/u/.cache/huggingface/hub",
  label: "Hugging Face 缓存",
  kind: "huggingFaceCache",
  models: ["Tiny-Chat"],
  notes: [],
  complete: true,
  in_use: false,
};
const NO_ENGINE: ServerStatus = { running: false, setup: "no_engine", error: "没有找到推理引擎" };
const NO_MODELS: ServerStatus = { running: true, setup: "no_models", error: "没有找到任何模型" };

/** A program without engine and models that takes the engine and folder it is given. */
function freshProgram(handlers: Record<string, Handler> = {}) {
  const state: SetupState = {
    engine: null,
    engine_problem: "",
    model_count: 0,
    runtime_dir: "/app/runtime",
    models_dir: "/app/models",
    model_dirs: [],
    notes: [],
  };
  const fake = fakeBridge({
    GetSetupState: () => structuredClone(state),
    FindEngines: () => [BUILT_ENGINE],
    FindModelFolders: () => [HUB_CACHE],
    UseEngine: (path: string) => void (state.engine = { ...BUILT_ENGINE, path, origin: "setting" }),
    UseModelFolder: (path: string) => {
      state.model_dirs.push(path);
      state.model_count = 1;
    },
    ...handlers,
  });
  const settings = new SettingsStore(fake.api, recordingNotifier().notifier);
  const guide = new FirstRunStore(fake.api, settings);
  return { state, fake, guide };
}

describe("first-run guide", () => {
  it("shows what is missing with the engines found, stays while a model loads, and goes once one is ready", async () => {
    const { fake, guide } = freshProgram();
    guide.onStatus(NO_ENGINE);
    await settle();
    expect(guide.shown).toBe(true);
    expect([guide.engineMissing, guide.modelsMissing]).toEqual([true, true]);
    expect(guide.setup?.runtime_dir).toBe("/app/runtime");
    expect(guide.engines).toEqual([BUILT_ENGINE]);

    guide.onStatus({ running: true, switching: true, switching_to: "Tiny-Chat" });
    expect(guide.shown).toBe(true);
    guide.onStatus({ running: true, model_ready: true, current_model: "Tiny-Chat" });
    expect(guide.shown).toBe(false);

    // A later problem brings it back with the program's state read again.
    guide.onStatus(NO_MODELS);
    await settle();
    expect(guide.shown).toBe(true);
    expect(fake.callsOf("GetSetupState")).toHaveLength(2);
  });

  // The guide is about this computer's engine and models; another computer's engine needs neither.
  it("never shows for a remote engine, even one that is lost or lacks models, and gives way to one", async () => {
    const remote = { address: "https://gpu-box:8080", connected: false, router: true };
    const { fake, guide } = freshProgram();
    guide.onStatus({ running: false, remote, error: "远程引擎已断开：https://gpu-box:8080（正在重试）" });
    guide.onStatus({ ...NO_MODELS, remote: { ...remote, connected: true } });
    await settle();
    expect(guide.shown).toBe(false);
    expect(fake.callsOf("GetSetupState")).toHaveLength(0);

    guide.onStatus(NO_ENGINE);
    expect(guide.shown).toBe(true);
    guide.onStatus({ running: false, remote, error: "远程引擎已断开" });
    expect(guide.shown).toBe(false);
  });

  it.each<[string, ServerStatus, boolean, boolean]>([
    ["no_engine", NO_ENGINE, true, false],
    ["no_models", NO_MODELS, false, true],
  ])("before the program answers, a %s status alone says what is missing", (_, status, engine, models) => {
    const { guide } = freshProgram({ GetSetupState: () => new Promise(() => {}) });
    guide.onStatus(status);
    expect([guide.engineMissing, guide.modelsMissing]).toEqual([engine, models]);
  });

  it.each<[string, Partial<SetupState>, boolean, boolean]>([
    ["no engine", { engine: null, model_count: 3 }, true, false],
    ["an engine that failed its check", { engine: BUILT_ENGINE, engine_problem: "llama-server 无法运行", model_count: 3 }, true, false],
    ["an engine and no model", { engine: BUILT_ENGINE }, false, true],
  ])("the program's state with %s decides what is missing", async (_, change, engine, models) => {
    const { state, guide } = freshProgram();
    Object.assign(state, change);
    guide.onStatus(NO_ENGINE);
    await settle();
    expect([guide.engineMissing, guide.modelsMissing]).toEqual([engine, models]);
  });

  it("uses a found engine by its path; then only the models are missing", async () => {
    const { fake, guide } = freshProgram();
    guide.onStatus(NO_ENGINE);
    await settle();
    expect(await guide.useEngine(BUILT_ENGINE.path)).toBe(true);
    expect(fake.callsOf("UseEngine")).toEqual([[BUILT_ENGINE.path]]);
    expect([guide.engineMissing, guide.modelsMissing]).toEqual([false, true]);
    expect(guide.using).toBe("");
  });

  it("searches model folders only when asked, and uses one by its path, marked in use with the model list read again", async () => {
    const { fake, guide } = freshProgram();
    guide.onStatus(NO_MODELS);
    await settle();
    expect(fake.callsOf("FindModelFolders")).toHaveLength(0);
    const search = guide.folders.find();
    expect(guide.folders.finding).toBe(true);
    await search;
    expect(guide.folders.finding).toBe(false);
    expect(guide.folders.folders).toEqual([HUB_CACHE]);

    expect(await guide.useModelFolder(HUB_CACHE.path)).toBe(true);
    expect(fake.callsOf("UseModelFolder")).toEqual([[HUB_CACHE.path]]);
    expect(guide.folders.folders?.[0].in_use).toBe(true);
    expect(guide.modelsMissing).toBe(false);
    expect(fake.callsOf("GetAvailableModels")).toHaveLength(1);
  });

  it.each<[string, (guide: FirstRunStore) => Promise<unknown>, string]>([
    ["UseEngine", (g) => g.useEngine(BUILT_ENGINE.path), "使用此引擎失败：权限不足"],
    ["UseModelFolder", (g) => g.useModelFolder(HUB_CACHE.path), "使用此文件夹失败：权限不足"],
    ["FindEngines", (g) => g.findEngines(), "查找推理引擎失败：权限不足"],
  ])("a refused %s shows the program's text and leaves the buttons free", async (method, act, text) => {
    const { fake, guide } = freshProgram({
      [method]: () => {
        throw new Error("权限不足");
      },
    });
    await act(guide);
    expect(guide.error).toBe(text);
    expect(guide.using).toBe("");
    expect(guide.folders.folders).toBeNull();
    expect(fake.callsOf("GetAvailableModels")).toHaveLength(0);
  });

  it("says why a folder search failed", async () => {
    const { guide } = freshProgram({
      FindModelFolders: () => {
        throw new Error("扫描超时");
      },
    });
    await guide.folders.find();
    expect(guide.folders.error).toBe("查找模型失败：扫描超时");
    expect(guide.folders.folders).toBeNull();
  });

  it.each([
    [["Tiny-Chat"], "1 个模型：Tiny-Chat"],
    [["A", "B", "C"], "3 个模型：A、B、C"],
    [["A", "B", "C", "D", "E"], "5 个模型：A、B、C 等"],
  ])("a folder with %j reads %s", (models, text) => {
    expect(folderModelsText(models)).toBe(text);
  });
});

describe("model picker groups", () => {
  const HUB = "Hugging Face 缓存 · /home/u/.cache/huggingface/hub";
  const DATA = "文件夹 · /data/models";
  const model = (name: string, source: string) => ({ name, source }) as ModelOption;

  it("puts the application's folder first and the others in the order they come", () => {
    const models = [model("h1", HUB), model("a1", APP_MODELS_SOURCE), model("d1", DATA), model("h2", HUB), model("a2", APP_MODELS_SOURCE)];
    const groups = groupBySource(models).map((g) => [g.source, g.models.map((m) => m.name)]);
    expect(groups).toEqual([
      [APP_MODELS_SOURCE, ["a1", "a2"]],
      [HUB, ["h1", "h2"]],
      [DATA, ["d1"]],
    ]);
  });

  it("shows no empty group for the application's folder", () => {
    expect(groupBySource([model("h1", HUB)]).map((g) => g.source)).toEqual([HUB]);
    expect(groupBySource([])).toEqual([]);
  });

  it("offers deletion only for models of the application's folder", () => {
    expect(deletable(model("a", APP_MODELS_SOURCE))).toBe(true);
    expect(deletable(model("h", HUB))).toBe(false);
  });
});
