import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_CONFIG, type Config } from "../src/lib/config";
import { CONTEXT_STOPS, formatTokens, nearestStop } from "../src/lib/settings/context_stops";
import { LoraManager } from "../src/lib/settings/lora_manager.svelte";
import { withModelDir, withoutModelDir } from "../src/lib/settings/model_dirs";
import { withWorker } from "../src/lib/settings/rpc_workers";
import { findReference } from "../src/lib/settings/reference_params";
import { SAVE_DELAY_MS, SettingsEditor } from "../src/lib/settings/settings_editor.svelte";
import { SettingsStore } from "../src/lib/stores/settings.svelte";
import { DEFAULT_CAPABILITIES } from "../src/lib/types";
import { fakeBridge, recordingNotifier, type Handler } from "./fakes";

/** A program that keeps config.json in memory and refuses what its validation refuses. */
function fakeProgram(initial: Partial<Config> = {}, handlers: Record<string, Handler> = {}) {
  const program = { stored: { ...DEFAULT_CONFIG, ...initial } as Config, hasGpu: true };
  const fake = fakeBridge({
    GetConfig: () => ({ ...program.stored }),
    UpdateConfig: (change: Partial<Config>) => {
      const config = { ...program.stored, ...change } as Config;
      if (config.temperature > 2) throw new Error(`invalid temperature: ${config.temperature.toFixed(2)} (must be 0-2)`);
      program.stored = { ...config };
    },
    GetSmartParams: () => ({ hardware: { has_gpu: program.hasGpu }, model: {}, params: {}, overrides: {} }),
    HasServerAPIKey: () => false,
    GetSearchAPIKeys: () => ({ ollama_api_key_set: false, tavily_api_key_set: false }),
    ...handlers,
  });
  const notes = recordingNotifier();
  const settings = new SettingsStore(fake.api, notes.notifier);
  const editor = new SettingsEditor(fake.api, settings, notes.notifier);
  return { program, fake, notes, settings, editor };
}

async function opened(initial: Partial<Config> = {}, handlers: Record<string, Handler> = {}, hasGpu = true) {
  const setup = fakeProgram(initial, handlers);
  setup.program.hasGpu = hasGpu;
  await setup.editor.open();
  return setup;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("context length stops", () => {
  it.each([
    [10000, 8192],
    [2048, 2048],
    [12288, 8192], // a tie goes to the first stop
    [1, 2048],
    [262144, 131072], // the program refuses more than 131072, so no stop offers it
  ])("shows %i on the %i stop", (value, stop) => {
    expect(CONTEXT_STOPS[nearestStop(value)]).toBe(stop);
  });

  it.each([
    [512, "512"],
    [8192, "8K"],
    [10000, "9.8K"],
    [131072, "128K"],
    [150000, "146K"],
    [1048576, "1M"],
  ])("writes %i tokens as %s", (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });
});

describe("reference parameters", () => {
  it.each([
    ["Qwen3.5-9B-GLM5.1-Distill-v1-Q4_K_M", "qwen3.5-9b-glm"],
    ["Qwen3.5-9B-Instruct", "qwen3.5-9b"],
    ["Phi-4-reasoning-plus", "phi-4-reasoning"],
    ["Meta-Llama-3.1-8B-Instruct", "llama-3.1-8b"],
    ["DeepSeek-R1-Distill-Qwen-7B", "deepseek-r1-distill"],
    ["gemma-2-9b-it", "gemma-2"],
    ["Tiny-Chat", null],
    ["", null],
  ])("%s fits the row %s", (model, key) => {
    expect(findReference(model)?.key ?? null).toBe(key);
  });
});

describe("automatic saving", () => {
  it("saves once, 1.5 s after the last of several quick changes", async () => {
    const { editor, fake, program } = await opened();
    for (const t of [0.7, 0.8, 0.9]) {
      editor.set({ temperature: t });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(fake.callsOf("UpdateConfig")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 300 - 1);
    expect(fake.callsOf("UpdateConfig")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("UpdateConfig")).toHaveLength(1);
    expect(program.stored.temperature).toBe(0.9);
    expect(editor.modified).toBe(false);
  });

  it("keeps an off-stop context length until the slider moves", async () => {
    const { editor, program } = await opened({ context_size: 10000 });
    editor.set({ top_k: 30 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored.context_size).toBe(10000);
    editor.set({ context_size: CONTEXT_STOPS[nearestStop(10000) + 1] });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored.context_size).toBe(16384);
  });

  it("keeps a refused value in the page with the program's message beside it", async () => {
    const { editor, program, notes } = await opened({ temperature: 0.6 });
    editor.set({ temperature: 2.5 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored.temperature).toBe(0.6);
    expect(editor.draft.temperature).toBe(2.5);
    expect(editor.fieldErrors.temperature).toBe("invalid temperature: 2.50 (must be 0-2)");
    expect(notes.toasts.map((t) => t.text)).toContain("保存失败");
    expect(editor.modified).toBe(true);

    editor.set({ temperature: 1.5 });
    expect(editor.fieldErrors.temperature).toBeUndefined();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored.temperature).toBe(1.5);
  });

  it("lays its edits over the program's record, keeping what changed elsewhere and what was typed meanwhile", async () => {
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const { editor, program } = await opened({ model_path: "models/A.gguf" }, {
      UpdateConfig: async (change: Partial<Config>) => {
        const config = { ...program.stored, ...change } as Config;
        await held; // the first save waits until the test lets it finish
        program.stored = { ...config };
      },
    });
    program.stored.model_path = "models/B.gguf"; // a model switch while the page is open
    editor.set({ temperature: 1.1 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    editor.set({ top_p: 0.5 }); // typed while the save runs
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(program.stored).toMatchObject({ model_path: "models/B.gguf", temperature: 1.1 });
    expect(editor.draft.top_p).toBe(0.5);
    expect(editor.modified).toBe(true);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored).toMatchObject({ model_path: "models/B.gguf", temperature: 1.1, top_p: 0.5 });
  });

  it("saves a waiting change when the page is left", async () => {
    const { editor, program } = await opened();
    editor.set({ system_prompt: "Be brief." });
    await editor.close();
    expect(program.stored.system_prompt).toBe("Be brief.");
  });
});

describe("fitting the record to the model and the machine", () => {
  async function switchTo(editor: SettingsEditor, settings: SettingsStore, model: string, caps: Partial<typeof DEFAULT_CAPABILITIES>) {
    settings.modelCapabilities = { ...DEFAULT_CAPABILITIES, ...caps };
    settings.currentModel = model;
    await editor.onModelChanged();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
  }

  it("applies the longest fitting reference row in the reasoning variant and saves it", async () => {
    const { editor, settings, program, notes } = await opened({ reasoning: "auto", context_size: 4096 });
    await switchTo(editor, settings, "Qwen3.5-9B-GLM5.1-Distill-v1", { reasoning: true });
    expect(program.stored).toMatchObject({ temperature: 1, top_p: 0.95, top_k: 20, repeat_penalty: 1, context_size: 32768 });
    expect(notes.toasts.map((t) => t.text)).toContain("已应用 Qwen3.5-9B-GLM5.1-Distill-v1 思考模式参考参数");
  });

  it("clears draft-mtp and reasoning a model cannot use", async () => {
    const { editor, settings, program } = await opened({ spec_type: "draft-mtp", reasoning: "on", reasoning_budget: 512 });
    await switchTo(editor, settings, "Tiny-Chat", { has_mtp: false, reasoning: false });
    expect(program.stored).toMatchObject({ spec_type: "", reasoning: "off", reasoning_budget: -1 });
  });

  it("leaves a copy with unsaved edits alone", async () => {
    const { editor, settings, program } = await opened({ spec_type: "draft-mtp" });
    editor.set({ temperature: 1.2 });
    settings.currentModel = "Tiny-Chat";
    await editor.onModelChanged();
    expect(editor.draft.spec_type).toBe("draft-mtp");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored.temperature).toBe(1.2);
  });

  it("clears cache types that need a graphics card on a machine without one", async () => {
    const { program, editor } = await opened({ cache_type_k: "bf16", cache_type_v: "q8_0" }, {}, false);
    expect(editor.hasGpu).toBe(false);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(program.stored).toMatchObject({ cache_type_k: "", cache_type_v: "q8_0" });
  });
});

describe("keys", () => {
  it("stores only keys that were typed and never asks for their values", async () => {
    const { editor, fake } = await opened();
    await editor.saveSearchKeys("", "");
    expect(fake.callsOf("SetSearchAPIKeys")).toHaveLength(0);
    await editor.saveSearchKeys("", "tvly-secret");
    expect(fake.callsOf("SetSearchAPIKeys")[0][0]).toMatchObject({ ollama_api_key: "", tavily_api_key: "tvly-secret" });
    await editor.saveServerKey("");
    expect(fake.callsOf("SetServerAPIKey")).toHaveLength(0);
  });
});

describe("LoRA adapters", () => {
  function lora(handlers: Record<string, Handler> = {}) {
    const setup = fakeProgram({ lora_paths: "/m/a.gguf" }, handlers);
    return { ...setup, lora: new LoraManager(setup.fake.api, setup.settings, setup.editor, setup.notes.notifier) };
  }

  it("adds a chosen file once and saves the paths at once", async () => {
    const { lora: manager, editor, program, notes } = lora({ SelectLoraFile: () => "/m/b.gguf" });
    await editor.open();
    await manager.pick();
    expect(program.stored.lora_paths).toBe("/m/a.gguf,/m/b.gguf");
    await manager.pick();
    expect(program.stored.lora_paths).toBe("/m/a.gguf,/m/b.gguf");
    expect(notes.toasts.map((t) => t.text)).toEqual(["路径已修改，重启应用后生效", "该适配器已在列表中"]);
    expect(editor.modified).toBe(false);
  });

  it("puts a scale back when the engine refuses it", async () => {
    const { lora: manager, notes } = lora({
      GetLoraAdapters: () => [{ id: 0, path: "/m/a.gguf", scale: 1 }],
      SetLoraAdapters: () => {
        throw new Error("engine stopped");
      },
    });
    await manager.load();
    await manager.toggle(0, false);
    expect(manager.adapters[0].scale).toBe(1);
    expect(notes.toasts.map((t) => t.text)).toContain("操作失败：engine stopped");
  });
});

describe("extra model folders", () => {
  const reloads = (fake: ReturnType<typeof fakeBridge>) => fake.callsOf("ReloadModels").length;

  it("saves an added or removed folder at once and has the program read its folders again, and only then", async () => {
    const { editor, fake, program } = await opened({ model_dirs: ["/data/models"] });
    editor.set({ temperature: 0.9 });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(reloads(fake)).toBe(0);

    const added = withModelDir(editor.draft.model_dirs, "  /home/u/.cache/huggingface/hub/ ");
    if ("problem" in added) throw new Error(added.problem);
    await editor.setAndSave({ model_dirs: added.dirs });
    expect(program.stored.model_dirs).toEqual(["/data/models", "/home/u/.cache/huggingface/hub"]);
    expect(reloads(fake)).toBe(1);
    // The picker's list is read after the program re-read its folders.
    expect(fake.calls.map(([m]) => m).slice(-2)).toEqual(["ReloadModels", "GetAvailableModels"]);

    // A new list with the same folders is no change.
    await editor.setAndSave({ model_dirs: [...editor.draft.model_dirs] });
    expect(fake.callsOf("UpdateConfig")).toHaveLength(2);
    expect(reloads(fake)).toBe(1);

    await editor.setAndSave({ model_dirs: withoutModelDir(editor.draft.model_dirs, "/data/models") });
    expect(program.stored.model_dirs).toEqual(["/home/u/.cache/huggingface/hub"]);
    expect(reloads(fake)).toBe(2);
    expect(editor.modified).toBe(false);
  });

  it("keeps a refused list in the page with the program's message and reloads nothing", async () => {
    const { editor, fake, program } = await opened({}, {
      UpdateConfig: (change: Partial<Config>) => {
      const config = { ...program.stored, ...change } as Config;
        if (config.model_dirs.includes("/nope")) throw new Error("invalid model_dirs: /nope is not a folder");
        program.stored = { ...config };
      },
    });
    await editor.setAndSave({ model_dirs: ["/nope"] });
    expect(program.stored.model_dirs).toEqual([]);
    expect(editor.draft.model_dirs).toEqual(["/nope"]);
    expect(editor.fieldErrors.model_dirs).toBe("invalid model_dirs: /nope is not a folder");
    expect(reloads(fake)).toBe(0);
  });

  it("keeps the saved list when the program cannot re-read its folders, and says so", async () => {
    const { editor, program, notes } = await opened({}, {
      ReloadModels: () => {
        throw new Error("客户端未初始化");
      },
    });
    await editor.setAndSave({ model_dirs: ["/data/models"] });
    expect(program.stored.model_dirs).toEqual(["/data/models"]);
    expect(notes.toasts.map((t) => t.text)).toContain("重新读取模型列表失败: 客户端未初始化");
  });

  it.each([
    ["/data/models/", ["/a", "/data/models"]],
    ["  /data/models  ", ["/a", "/data/models"]],
    ["/", ["/a", "/"]],
    ["/a/", "该文件夹已在列表中"],
    ["   ", "请输入文件夹路径"],
  ])("typing %j gives %j", (typed, outcome) => {
    const edit = withModelDir(["/a"], typed);
    expect("problem" in edit ? edit.problem : edit.dirs).toEqual(outcome);
  });
});

describe("engine place", () => {
  const NEXT_START = "已保存，下次启动 Quenlo 时生效";

  it("saves the mode and the RPC workers at once and says they apply at the next start", async () => {
    const { editor, program, notes } = await opened();
    await editor.saveForNextStart({ engine_mode: "remote" });
    expect(program.stored.engine_mode).toBe("remote");
    const added = withWorker(editor.draft.rpc_servers, "10.0.0.7:50052");
    if ("problem" in added) throw new Error(added.problem);
    await editor.saveForNextStart({ rpc_servers: added.workers });
    expect(program.stored.rpc_servers).toEqual(["10.0.0.7:50052"]);
    expect(notes.toasts.map((t) => t.text)).toEqual([NEXT_START, NEXT_START]);
    expect(editor.modified).toBe(false);
  });

  it("keeps a refused worker list in the page with the program's message, without saying it applies", async () => {
    const { editor, program, notes } = await opened({}, {
      UpdateConfig: (change: Partial<Config>) => {
      const config = { ...program.stored, ...change } as Config;
        if (config.rpc_servers.length > 0) throw new Error("invalid rpc_servers: \"box\" (格式应为 主机:端口)");
        program.stored = { ...config };
      },
    });
    await editor.saveForNextStart({ rpc_servers: ["box"] });
    expect(program.stored.rpc_servers).toEqual([]);
    expect(editor.fieldErrors.rpc_servers).toBe('invalid rpc_servers: "box" (格式应为 主机:端口)');
    expect(notes.toasts.map((t) => t.text)).toEqual(["保存失败"]);
  });

  it("does not ask for the hardware report of an engine that is another computer's", async () => {
    const { fake } = await opened({ engine_mode: "remote" });
    expect(fake.callsOf("GetSmartParams")).toHaveLength(0);
  });
});
