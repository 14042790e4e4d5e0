import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startPage } from "../src/lib/page_start";
import { ChatStore } from "../src/lib/stores/chat.svelte";
import { RecommendedModels } from "../src/lib/recommended_models.svelte";
import { ConsoleStore, MAX_LINES, lineStyle } from "../src/lib/stores/console.svelte";
import { DownloadsStore } from "../src/lib/stores/downloads.svelte";
import { FirstRunStore } from "../src/lib/stores/first_run.svelte";
import { SettingsStore } from "../src/lib/stores/settings.svelte";
import { THEME_KEY, ThemeStore } from "../src/lib/stores/theme.svelte";
import { fakeBridge, recordingNotifier } from "./fakes";
import { modelDownload, recommendedModel } from "./hub_fixtures";

describe("theme", () => {
  function memory(initial?: string) {
    const items = new Map<string, string>(initial ? [[THEME_KEY, initial]] : []);
    return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), items };
  }
  const root = () => {
    const classes = new Set<string>();
    return { classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)) } as unknown as DOMTokenList, classes };
  };

  it.each([
    [undefined, true],
    ["dark", true],
    ["light", false],
  ])("stored %s starts dark=%s and sets the root class", (stored, dark) => {
    const r = root();
    const theme = new ThemeStore(memory(stored), r);
    expect(theme.dark).toBe(dark);
    expect(r.classes.has("dark")).toBe(dark);
  });

  it("toggling writes dark or light and follows on the root element", () => {
    const m = memory();
    const r = root();
    const theme = new ThemeStore(m, r);
    theme.toggle();
    expect(m.items.get(THEME_KEY)).toBe("light");
    expect(r.classes.has("dark")).toBe(false);
    theme.toggle();
    expect(m.items.get(THEME_KEY)).toBe("dark");
  });
});

describe("engine console", () => {
  it("keeps exactly the last 1000 lines after 1500 arrive", () => {
    const c = new ConsoleStore();
    for (let i = 0; i < 1500; i++) c.add(`line ${i}`);
    expect(c.lines).toHaveLength(MAX_LINES);
    expect(c.lines[0]).toBe("line 500");
    expect(c.lines.at(-1)).toBe("line 1499");
  });

  it("pausing freezes what is shown while lines are still collected", () => {
    const c = new ConsoleStore();
    c.add("a");
    c.setPaused(true);
    c.add("b");
    expect(c.shown).toEqual(["a"]);
    c.setPaused(false);
    expect(c.shown).toEqual(["a", "b"]);
  });

  it.each([
    ["srv load_model: ERROR x", "error"],
    ["Failed to load", "error"],
    ["an Exception", "error"],
    ["WARN: low memory", "warning"],
    ["model loaded", "success"],
    ["server is listening on", "success"],
    ["plain text", "plain"],
  ])("%s is shown as %s", (line, style) => {
    expect(lineStyle(line)).toBe(style);
  });
});

describe("page start", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function started(handlers = {}) {
    const fake = fakeBridge({ GetConversations: () => [], GetServerStatus: () => ({ running: false }), ...handlers });
    const notes = recordingNotifier();
    const settings = new SettingsStore(fake.api, notes.notifier);
    const chat = new ChatStore(fake.api, settings);
    const console_ = new ConsoleStore();
    const ui = { toast: notes.notifier.toast, alert: notes.notifier.alert, exitMessage: null as string | null };
    const firstRun = new FirstRunStore(fake.api, settings);
    const downloads = new DownloadsStore(fake.api, fake.bridge, notes.notifier);
    const recommended = new RecommendedModels(fake.api);
    const parts = { bridge: fake.bridge, api: fake.api, settings, chat, console: console_, firstRun, downloads, recommended, ui };
    const stop = startPage(parts);
    await vi.advanceTimersByTimeAsync(0);
    return { fake, notes, settings, chat, console: console_, firstRun, downloads, recommended, ui, stop };
  }

  it("loads conversations, config, models and the cleanup result, and reloads at the first running status", async () => {
    const p = await started({ GetCleanupResult: () => [{ id: "x", title: "", reason: "empty" }] });
    expect(p.fake.callsOf("GetConfig")).toHaveLength(1);
    expect(p.fake.callsOf("GetAvailableModels")).toHaveLength(1);
    expect(p.notes.toasts).toContainEqual({ kind: "info", text: "已自动清理 1 个异常会话（无有效消息）", ms: 5000 });
    const before = p.fake.callsOf("GetConversations").length;
    p.fake.emit("server:status", { running: true });
    p.fake.emit("server:status", { running: true });
    expect(p.fake.callsOf("GetConversations")).toHaveLength(before + 1);
  });

  it("routes every event to its store and removes all listeners when stopped", async () => {
    const p = await started();
    p.fake.emit("server:mmprojUnavailable", { model: "m", hint: "h" });
    p.fake.emit("server:auxiliaryModelFailed", { model: "r", role: "reranker", error: "e", message: "重排序模型 r 无法加载：e。" });
    p.fake.emit("chat:abnormal_cleanup", { count: 3, removed: [] });
    p.fake.emit("server:log", "srv listening");
    p.fake.emit("server:switchProgress", { stage: "loading", targetModel: "M" });
    p.fake.emit("shutdown:progress", { stage: "engine", message: "正在停止推理服务" });
    p.fake.emit("chat:stream", { type: "thinking", content: "t", conversation_id: "" });
    p.fake.emit("app:error", { title: "启动失败", message: "数据库无法打开" });
    expect(p.notes.toasts).toContainEqual({ kind: "warning", text: "多模态功能已降级为纯文本模式（mmproj 不兼容）", ms: 5000 });
    expect(p.notes.toasts).toContainEqual({ kind: "warning", text: "重排序模型 r 无法加载：e。", ms: 8000 });
    expect(p.notes.toasts).toContainEqual({ kind: "info", text: "已自动清理 3 个异常会话（无有效消息）", ms: 5000 });
    expect(p.console.lines).toEqual(["srv listening"]);
    expect(p.settings.switchState).toMatchObject({ phase: "first_load", target: "M" });
    expect(p.ui.exitMessage).toBe("正在停止推理服务");
    expect(p.chat.streams[""].reasoning).toBe("t");
    expect(p.notes.alerts).toEqual([{ title: "启动失败", text: "数据库无法打开", button: "确定" }]);
    p.stop();
    expect(p.fake.listenerCount()).toBe(0);
  });

  it("takes a setup problem from the first status: the splash ends and the guide shows", async () => {
    const p = await started({ GetServerStatus: () => ({ running: false, setup: "no_engine", error: "没有找到推理引擎" }) });
    expect(p.settings.startupSettled).toBe(true);
    expect(p.firstRun.shown).toBe(true);
    expect(p.fake.callsOf("GetSetupState")).toHaveLength(1);
    p.fake.emit("server:status", { running: true, model_ready: true, current_model: "A" });
    expect(p.firstRun.shown).toBe(false);
  });

  it("follows the downloads, and a finished one refreshes the picker and the guide once and marks its recommended entry", async () => {
    const p = await started({
      GetServerStatus: () => ({ running: true, setup: "no_models", error: "没有找到任何模型" }),
      GetRecommendedModels: () => [recommendedModel()],
      GetModelDownloads: () => [],
    });
    await p.recommended.load();
    const [models, setups] = [p.fake.callsOf("GetAvailableModels").length, p.fake.callsOf("GetSetupState").length];

    p.fake.emit("hub:download", modelDownload({ done: 100 }));
    expect(p.downloads.running?.done).toBe(100);
    expect(p.fake.callsOf("GetAvailableModels")).toHaveLength(models);

    const done = modelDownload({ state: "done", done: 5_000_000_000, model_name: "Qwen3-8B" });
    p.fake.emit("hub:download", done);
    p.fake.emit("hub:download", done);
    expect(p.fake.callsOf("GetAvailableModels")).toHaveLength(models + 1);
    expect(p.fake.callsOf("GetSetupState")).toHaveLength(setups + 1);
    expect(p.recommended.list?.[0].downloaded).toBe(true);
    expect(p.notes.toasts).toContainEqual({ kind: "success", text: "Qwen3-8B 下载完成", ms: 4000 });
    expect(p.downloads.running).toBeNull();
  });

  it("takes a lost remote engine from the first status: the splash ends and no guide shows", async () => {
    const lost = {
      running: false,
      remote: { address: "https://gpu-box:8080", connected: false, router: true },
      error: "远程引擎已断开：https://gpu-box:8080（正在重试）",
    };
    const p = await started({ GetServerStatus: () => lost });
    expect(p.settings.startupSettled).toBe(true);
    expect(p.settings.serverStatus.error).toBe(lost.error);
    expect(p.firstRun.shown).toBe(false);
    expect(p.fake.callsOf("GetSetupState")).toHaveLength(0);
  });
});
