import type { Component } from "svelte";
import { render } from "svelte/server";
import { beforeEach, describe, expect, it } from "vitest";
import ModelDirsSection from "../src/components/settings/ModelDirsSection.svelte";
import SmartParamsSection from "../src/components/settings/SmartParamsSection.svelte";
import RemoteBadge from "../src/components/frame/RemoteBadge.svelte";
import StatusText from "../src/components/frame/StatusText.svelte";
import { settings as pageSettings } from "../src/lib/app_state";
import { DEFAULT_CONFIG } from "../src/lib/config";
import { APP_MODELS_SOURCE, deletionBlocked } from "../src/lib/model_sources";
import { RpcWorkerCheck } from "../src/lib/settings/rpc_check.svelte";
import { withWorker, withoutWorker } from "../src/lib/settings/rpc_workers";
import { SettingsEditor } from "../src/lib/settings/settings_editor.svelte";
import { RpcFallback } from "../src/lib/stores/rpc_fallback.svelte";
import { REMOTE_UNAVAILABLE, SettingsStore } from "../src/lib/stores/settings.svelte";
import type { ModelOption, ServerStatus } from "../src/lib/types";
import { fakeBridge, recordingNotifier, type Handler } from "./fakes";

const REMOTE_UP: ServerStatus = {
  running: true,
  model_ready: true,
  current_model: "Big-Model",
  remote: { address: "https://gpu-box:8080", connected: true, router: true },
};
const REMOTE_LOST: ServerStatus = {
  running: false,
  remote: { address: "https://gpu-box:8080", connected: false, router: true },
  error: "远程引擎已断开：https://gpu-box:8080（正在重试）",
};
const WORKERS_LOST: ServerStatus = {
  running: false,
  error: "无法连接 RPC 工作节点：10.0.0.7:50052",
  rpc_unreachable: ["10.0.0.7:50052"],
};

describe("RPC worker addresses", () => {
  // The rule the program saves by: host without '[' ']' ':' ',' '/' or space; port 1-65535.
  it.each<[string, string[] | string]>([
    ["10.0.0.7:50052", ["gpu-a:50052", "10.0.0.7:50052"]],
    ["  box.lan:1  ", ["gpu-a:50052", "box.lan:1"]],
    ["10.0.0.7:65535", ["gpu-a:50052", "10.0.0.7:65535"]],
    ["gpu-a:50052", "该工作节点已在列表中"],
    ["   ", "请输入 主机:端口"],
    ["box.lan", "格式应为 主机:端口"],
    [":50052", "格式应为 主机:端口"],
    ["box:0", "端口应为 1–65535 之间的数字"],
    ["box:65536", "端口应为 1–65535 之间的数字"],
    ["box:", "端口应为 1–65535 之间的数字"],
    ["box:5x", "端口应为 1–65535 之间的数字"],
    ["box:123456", "端口应为 1–65535 之间的数字"],
    ["fe80::1:50052", "主机名不能包含冒号、逗号、斜杠或空格"],
    ["a,b:50052", "主机名不能包含冒号、逗号、斜杠或空格"],
    ["http://box:50052", "主机名不能包含冒号、逗号、斜杠或空格"],
    ["my box:50052", "主机名不能包含冒号、逗号、斜杠或空格"],
    ["[fe80::1]:50052", "引擎不支持 IPv6 工作节点地址，请使用主机名或 IPv4 地址"],
    ["[fe80::1:50052", "引擎不支持 IPv6 工作节点地址，请使用主机名或 IPv4 地址"],
  ])("typing %j gives %j", (typed, outcome) => {
    const edit = withWorker(["gpu-a:50052"], typed);
    expect("problem" in edit ? edit.problem : edit.workers).toEqual(outcome);
  });

  it("removes only the named worker", () => {
    expect(withoutWorker(["a:1", "b:2", "c:3"], "b:2")).toEqual(["a:1", "c:3"]);
  });
});

describe("checking the RPC workers", () => {
  it("asks for the configured workers and shows what each one answered", async () => {
    const fake = fakeBridge({
      CheckRPCWorkers: () => [
        { address: "gpu-a:50052", reachable: true, error: "" },
        { address: "gpu-b:50052", reachable: false, error: "连接超时（2 秒）" },
        { address: "gpu-c:50052", reachable: false, error: "" },
      ],
    });
    const check = new RpcWorkerCheck(fake.api);
    expect(check.resultOf("gpu-a:50052")).toBeNull();
    const running = check.check();
    expect(check.checking).toBe(true);
    await running;
    expect(check.checking).toBe(false);
    expect(fake.callsOf("CheckRPCWorkers")).toEqual([[[]]]);
    expect(["gpu-a:50052", "gpu-b:50052", "gpu-c:50052", "gpu-d:50052"].map((a) => check.resultOf(a))).toEqual([
      { reachable: true, text: "可以连接" },
      { reachable: false, text: "连接超时（2 秒）" },
      { reachable: false, text: "无法连接" },
      null,
    ]);
  });

  it("says why a check failed and forgets the results of the one before", async () => {
    let refuse = false;
    const fake = fakeBridge({
      CheckRPCWorkers: () => {
        if (refuse) throw new Error("远程模式下不可用");
        return [{ address: "gpu-a:50052", reachable: true, error: "" }];
      },
    });
    const check = new RpcWorkerCheck(fake.api);
    await check.check();
    refuse = true;
    await check.check();
    expect(check.error).toBe("检查连接失败：远程模式下不可用");
    expect(check.resultOf("gpu-a:50052")).toBeNull();
  });
});

describe("remote mode", () => {
  function store(status: ServerStatus, engineMode: string) {
    const s = new SettingsStore(fakeBridge().api, recordingNotifier().notifier);
    s.config = { ...DEFAULT_CONFIG, engine_mode: engineMode };
    s.serverStatus = status;
    return s;
  }

  // The program's statuses say how it runs now; the setting how it will from its next start.
  it.each<[string, ServerStatus, string, boolean]>([
    ["a local engine", { running: true, model_ready: true }, "local", false],
    ["a remote engine's status", REMOTE_UP, "local", true],
    ["a lost remote engine's status", REMOTE_LOST, "local", true],
    ["the remote setting", { running: true, model_ready: true }, "remote", true],
  ])("with %s the local-only controls are blocked: %s", (_, status, mode, blocked) => {
    expect(store(status, mode).localOnlyBlocked).toBe(blocked ? REMOTE_UNAVAILABLE : "");
  });

  const model = (source: string) => ({ name: "m", source }) as ModelOption;
  it.each<[string, string, string]>([
    [APP_MODELS_SOURCE, "", ""],
    [APP_MODELS_SOURCE, REMOTE_UNAVAILABLE, REMOTE_UNAVAILABLE],
    ["远程引擎 · https://gpu-box:8080", REMOTE_UNAVAILABLE, REMOTE_UNAVAILABLE],
    ["文件夹 · /data/models", "", "该模型位于应用目录之外，请在文件管理器中删除"],
  ])("the picker's deletion of a model from %s, blocked %j: %j", (source, blocked, reason) => {
    expect(deletionBlocked(model(source), blocked)).toBe(reason);
  });
});

describe("the page in remote mode", () => {
  // The components read the page's own stores; each case sets them as the program's events would.
  beforeEach(() => {
    pageSettings.config = { ...DEFAULT_CONFIG };
    pageSettings.serverStatus = { running: false };
    pageSettings.startupSettled = true;
  });

  function sectionOf(section: Component<{ editor: SettingsEditor }>) {
    const editor = new SettingsEditor(fakeBridge().api, pageSettings, recordingNotifier().notifier);
    const { body } = render(section, { props: { editor } });
    return {
      title: /<section[^>]*?\stitle="([^"]*)"/.exec(body)?.[1] ?? "",
      controlsOff: /<fieldset[^>]*\sdisabled/.test(body),
    };
  }

  it.each([
    ["smart parameters", SmartParamsSection],
    ["model folders", ModelDirsSection],
  ])("the %s section is off with its reason while the engine is remote, and on otherwise", (_, section) => {
    pageSettings.serverStatus = REMOTE_UP;
    expect(sectionOf(section as Component<{ editor: SettingsEditor }>)).toEqual({ title: REMOTE_UNAVAILABLE, controlsOff: true });
    pageSettings.serverStatus = { running: true, model_ready: true };
    expect(sectionOf(section as Component<{ editor: SettingsEditor }>)).toEqual({ title: "", controlsOff: false });
  });

  it("a lost remote engine shows its address in the title bar and the status's error", () => {
    pageSettings.serverStatus = REMOTE_LOST;
    const badge = render(RemoteBadge).body;
    expect(badge).toContain("远程");
    expect(badge).toContain("https://gpu-box:8080");
    expect(badge).toContain("远程引擎未连接");
    expect(render(StatusText).body).toContain("远程引擎已断开：https://gpu-box:8080（正在重试）");

    pageSettings.serverStatus = { running: true, model_ready: true };
    expect(render(RemoteBadge).body).not.toContain("远程");
  });
});

describe("unreachable RPC workers", () => {
  function fallback(handlers: Record<string, Handler> = {}) {
    const fake = fakeBridge(handlers);
    const notes = recordingNotifier();
    const settings = new SettingsStore(fake.api, notes.notifier);
    return { fake, notes, settings, banner: new RpcFallback(fake.api, settings, notes.notifier) };
  }

  it("shows the status's error until a status names no unreachable worker, and starts without the workers", async () => {
    const { fake, settings, banner, notes } = fallback();
    settings.onStatus({ running: false });
    expect(banner.shown).toBe(false);
    settings.onStatus(WORKERS_LOST);
    expect([banner.shown, banner.offersStart, banner.message]).toEqual([true, true, "无法连接 RPC 工作节点：10.0.0.7:50052"]);

    await banner.startWithoutWorkers();
    expect(fake.callsOf("StartWithoutRPCWorkers")).toEqual([[]]);
    expect(banner.starting).toBe(false);
    expect(notes.toasts).toEqual([]);
    // The engine restarts without them; the statuses that follow no longer name them.
    settings.onStatus({ running: true, switching: true });
    expect(banner.shown).toBe(false);
  });

  it("names the workers itself when the status has no error, and shows a refused start as a toast", async () => {
    const { banner, settings, notes } = fallback({
      StartWithoutRPCWorkers: () => {
        throw new Error("推理引擎无法启动");
      },
    });
    settings.onStatus({ running: false, rpc_unreachable: ["a:1", "b:2"] });
    expect(banner.message).toBe("无法连接 RPC 工作节点：a:1、b:2");
    await banner.startWithoutWorkers();
    expect(notes.toasts).toEqual([{ kind: "error", text: "不使用 RPC 工作节点启动失败：推理引擎无法启动", ms: 5000 }]);
    expect([banner.shown, banner.starting]).toEqual([true, false]);
  });

  it("offers no start once the engine runs: a failed load says its error, a model that runs without the worker says so", () => {
    const { banner, settings } = fallback();
    settings.onStatus({ running: true, model_ready: false, error: "RPC 工作节点无法连接：b:2。", rpc_unreachable: ["b:2"] });
    expect([banner.shown, banner.offersStart, banner.message]).toEqual([true, false, "RPC 工作节点无法连接：b:2。"]);
    settings.onStatus({ running: true, model_ready: true, rpc_unreachable: ["b:2"] });
    expect([banner.shown, banner.offersStart]).toEqual([true, false]);
    expect(banner.message).toBe("无法连接 RPC 工作节点：b:2。模型已在其余设备上运行；工作节点恢复后，重新启动 Quenlo 即可再次使用它们。");
  });
});
