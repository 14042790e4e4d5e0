import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FAILED_HOLD_MS,
  LOAD_TIMEOUT_MS,
  READY_HOLD_MS,
  SettingsStore,
  readyToast,
} from "../src/lib/stores/settings.svelte";
import { APP_MODELS_SOURCE } from "../src/lib/model_sources";
import { DEFAULT_CAPABILITIES, type ModelOption, type ServerStatus } from "../src/lib/types";
import { fakeBridge, recordingNotifier } from "./fakes";

const model = (name: string): ModelOption => ({
  name,
  model_path: `models/${name}.gguf`,
  file_name: `${name}.gguf`,
  is_default: name === "A",
  is_loaded: name === "A",
  mmproj_vision: false,
  mmproj_audio: false,
  mmproj_video: false,
  status: name === "A" ? "loaded" : "unloaded",
  source: APP_MODELS_SOURCE,
  source_dir: "/app/models",
});

function setup(handlers = {}) {
  const fake = fakeBridge({ GetConfig: () => ({ reasoning: "auto" }), GetAvailableModels: () => [model("A"), model("B")], ...handlers });
  const notes = recordingNotifier();
  const store = new SettingsStore(fake.api, notes.notifier);
  return { fake, notes, store };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("configuration", () => {
  it("lays the received record over the defaults and derives the switches", async () => {
    const { store } = setup({ GetConfig: () => ({ reasoning: "on", search_mode: "auto" }) });
    await store.loadConfig();
    expect(store.config.context_size).toBe(8192);
    expect(store.searchMode).toBe("auto");
    expect(store.thinkingEnabled).toBe(true);
    expect(store.thinkingSwitch).toBe("think");
  });

  it.each([
    ["off", false, "no_think"],
    ["auto", true, "auto"],
    ["", true, "auto"],
  ])("reasoning %s: thinking %s, switch %s", async (reasoning, enabled, sw) => {
    const { store } = setup({ GetConfig: () => ({ reasoning }) });
    await store.loadConfig();
    expect(store.thinkingEnabled).toBe(enabled);
    expect(store.thinkingSwitch).toBe(sw);
  });

  it("an empty reasoning becomes auto once the model reasons", async () => {
    const { store } = setup({ GetConfig: () => ({ reasoning: "" }) });
    await store.loadConfig();
    store.onStatus({ running: true, capabilities: { ...DEFAULT_CAPABILITIES, reasoning: true } });
    expect(store.config.reasoning).toBe("auto");
  });
});

describe("server:status", () => {
  it("keeps the status and capabilities, marks the first ready and reloads the config on a new model", async () => {
    const { store, fake } = setup();
    store.onStatus({ running: true, current_model: "A", capabilities: { ...DEFAULT_CAPABILITIES, image_input: true } });
    expect(store.currentModel).toBe("A");
    expect(store.modelCapabilities.image_input).toBe(true);
    expect(store.startupSettled).toBe(false);
    store.onStatus({ running: true, model_ready: true, current_model: "A" });
    expect(store.startupSettled).toBe(true);
    store.onStatus({ running: false });
    expect(store.startupSettled).toBe(true);
    expect(fake.callsOf("GetConfig")).toHaveLength(1); // only the change from "" to "A"
  });

  // The splash gives way once the program knows whether a model can be ready; else it would
  // hide the settings from a user whose engine or models are missing.
  it.each<[ServerStatus, boolean]>([
    [{ running: true, model_ready: true, current_model: "A" }, true],
    [{ running: false, error: "推理引擎意外退出" }, true],
    [{ running: false, setup: "no_engine", error: "没有找到推理引擎" }, true],
    [{ running: true, setup: "no_models", error: "没有找到任何模型" }, true],
    // A remote engine that cannot be reached: its retries must not keep the splash up.
    [{ running: false, remote: { address: "https://gpu-box:8080", connected: false, router: true }, error: "远程引擎已断开" }, true],
    [{ running: false, remote: { address: "https://gpu-box:8080", connected: false, router: true } }, true],
    [{ running: true }, false],
    [{ running: true, switching: true, switching_to: "A" }, false],
  ])("status %j settles the start: %s", (status, settled) => {
    const { store } = setup();
    store.onStatus(status);
    expect(store.startupSettled).toBe(settled);
  });

  it("does not take the model named by a status while a switch runs", async () => {
    const { store } = setup({ SwitchModel: () => new Promise(() => {}) });
    store.onStatus({ running: true, current_model: "A" });
    await store.loadModels();
    void store.switchModel("B");
    store.onStatus({ running: true, current_model: "C" });
    expect(store.currentModel).toBe("A");
    expect(store.pickerModel).toBe("B");
  });
});

describe("switch phases", () => {
  it.each(["loading", "preparing", "waiting"])("a %s progress while idle starts a first load that ends at ready", (stage) => {
    const { store } = setup();
    store.onStatus({ running: true, current_model: "A" });
    store.onProgress({ stage, targetModel: "" });
    expect(store.switchState).toMatchObject({ phase: "first_load", target: "A" });
    expect(store.switchRunning).toBe(true);
    store.onStatus({ running: true, model_ready: true });
    expect(store.switchState.phase).toBe("idle");
  });

  // An engine that starts without any model, or fails to start, says so instead of getting ready.
  it.each<[string, ServerStatus]>([
    ["setup problem", { running: true, setup: "no_models", error: "没有找到模型" }],
    ["start failure", { running: false, error: "llama-server 未就绪: timeout" }],
  ])("a first load ends at a status with a %s", (_, status) => {
    const { store } = setup();
    store.onProgress({ stage: "preparing" });
    expect(store.switchRunning).toBe(true);
    store.onStatus(status);
    expect(store.switchState.phase).toBe("idle");
  });

  it("other stages do not start a first load; a silent first load times out", () => {
    const { store } = setup();
    store.onProgress({ stage: "done", targetModel: "A" });
    expect(store.switchState.phase).toBe("idle");
    store.onProgress({ stage: "loading", targetModel: "A" });
    store.onProgress({ stage: "detecting", targetModel: "A" });
    expect(store.switchStage).toBe("detecting");
    vi.advanceTimersByTime(LOAD_TIMEOUT_MS);
    expect(store.switchState.phase).toBe("timeout");
    expect(store.switchStage).toBe("failed");
    expect(store.switchMessage).toBe("切换超时");
  });

  it.each([
    [{ running: true, model_ready: true }, "idle", ""],
    [{ running: true, model_ready: true, switching: true, switching_to: "A" }, "failed", "切换超时"],
  ])("after a first load timed out, status %o leaves stage %s with message %j", (status, stage, message) => {
    const { store } = setup();
    store.onProgress({ stage: "loading", targetModel: "A" });
    vi.advanceTimersByTime(LOAD_TIMEOUT_MS);
    expect(store.switchMessage).toBe("切换超时");
    store.onStatus(status);
    expect(store.switchStage).toBe(stage);
    expect(store.switchMessage).toBe(message);
  });

  it("a successful switch holds the done stage 800 ms, toasts what the model supports and reloads the list", async () => {
    const caps = { ...DEFAULT_CAPABILITIES, image_input: true, reasoning: true };
    const { store, notes, fake } = setup({ SwitchModel: () => ({ success: true, current_model: "B", capabilities: caps }) });
    await store.loadModels();
    await store.switchModel("B");
    expect(store.switchStage).toBe("done");
    expect(store.currentModel).toBe("B");
    vi.advanceTimersByTime(300);
    expect(notes.toasts).toEqual([{ kind: "success", text: "B · 支持图片、推理 已就绪", ms: 3000 }]);
    vi.advanceTimersByTime(READY_HOLD_MS - 300);
    expect(store.switchState.phase).toBe("idle");
    expect(fake.callsOf("GetAvailableModels")).toHaveLength(2);
  });

  it("a failed switch with an out-of-memory error explains it in a dialog and returns to the previous model", async () => {
    const { store, notes } = setup({
      SwitchModel: () => ({ success: false, error: "CUDA out of memory", previous_model: "A" }),
    });
    store.onStatus({ running: true, current_model: "A" });
    await store.loadModels();
    await store.switchModel("B");
    expect(store.switchStage).toBe("failed");
    expect(store.pickerModel).toBe("A");
    vi.advanceTimersByTime(300);
    expect(notes.alerts).toHaveLength(1);
    expect(notes.alerts[0].title).toBe("GPU 显存不足");
    expect(notes.alerts[0].text.match(/^\d\. /gm)).toHaveLength(4);
    expect(notes.alerts[0].button).toBe("知道了");
    vi.advanceTimersByTime(FAILED_HOLD_MS);
    expect(store.switchState.phase).toBe("idle");
  });

  it("a rolled-back failure shows rolling back; an unexplained one a toast", async () => {
    const { store, notes } = setup({
      SwitchModel: () => ({ success: false, error: "weird", rolled_back: true, rollback_success: true, current_model: "A" }),
    });
    store.onStatus({ running: true, current_model: "A" });
    await store.loadModels();
    await store.switchModel("B");
    expect(store.switchStage).toBe("rolling_back");
    vi.advanceTimersByTime(300);
    expect(notes.toasts).toEqual([{ kind: "error", text: "weird", ms: 5000 }]);
  });

  it("a rejected call goes back to the previous model and looks up the prefixed text", async () => {
    const { store, notes } = setup({
      SwitchModel: () => {
        throw new Error("connection refused");
      },
    });
    store.onStatus({ running: true, current_model: "A" });
    await store.loadModels();
    await store.switchModel("B");
    expect(store.pickerModel).toBe("A");
    expect(notes.alerts[0].title).toBe("服务连接失败");
  });

  it("ignores unknown names and a second switch while one runs", async () => {
    const { store, fake } = setup({ SwitchModel: () => new Promise(() => {}) });
    await store.loadModels();
    await store.switchModel("Z");
    void store.switchModel("B");
    void store.switchModel("A");
    expect(fake.callsOf("SwitchModel")).toEqual([["B"]]);
    vi.advanceTimersByTime(LOAD_TIMEOUT_MS);
    expect(store.switchState.phase).toBe("timeout");
  });

  it.each([
    [{}, "M · 仅文本 已就绪"],
    [{ audio_input: true }, "M · 支持音频 已就绪"],
  ])("ready toast for %o", (caps, text) => {
    expect(readyToast("M", { ...DEFAULT_CAPABILITIES, ...caps })).toBe(text);
  });
});
