// Settings, engine status and the model-switch state machine.
import type { Api } from "../api";
import { DEFAULT_CONFIG, type Config } from "../config";
import { findGuidance, guidanceText } from "../guidance";
import { shortModelName } from "../names";
import {
  DEFAULT_CAPABILITIES,
  type ModelCapabilities,
  type ModelOption,
  type ServerStatus,
  type SwitchProgress,
  type SwitchResult,
} from "../types";
import type { Notifier } from "./ui.svelte";

export const LOAD_TIMEOUT_MS = 300_000;
export const READY_HOLD_MS = 800;
export const FAILED_HOLD_MS = 5_000;
const TOAST_DELAY_MS = 300;

export type SwitchPhase =
  | { phase: "idle" }
  | { phase: "first_load"; startedAt: number; target: string }
  | { phase: "switching"; startedAt: number; target: string; previous: string }
  | { phase: "ready_after_switch"; startedAt: number; target: string }
  | { phase: "failed"; startedAt: number; target: string; error: string; rolledBack: boolean; rollbackSuccess: boolean }
  | { phase: "timeout"; startedAt: number; target: string };

/** Progress stages that begin a first load when nothing else runs. */
const FIRST_LOAD_STAGES = new Set(["loading", "preparing", "waiting"]);

/** Phases that only wait on the engine, so a status telling how its start went settles them. A
 * first load on a slow disk can outlast the time-out; without this its notice would stay up over a
 * working model. An engine started without any model reports progress and then only the problem. */
const SETTLED_BY_START = new Set<SwitchPhase["phase"]>(["first_load", "timeout"]);

/** A ready model, or what keeps one from getting ready (an unreachable remote engine among them). */
function tellsHowStartWent(status: ServerStatus): boolean {
  return !!(status.model_ready || status.error || status.setup || status.remote?.connected === false);
}

/** Why a control that needs the engine on this computer is off while the engine is another computer's. */
export const REMOTE_UNAVAILABLE = "远程模式下不可用";

export class SettingsStore {
  config = $state<Config>({ ...DEFAULT_CONFIG });
  searchAPIKeys = $state({ ollama_api_key_set: false, tavily_api_key_set: false });
  serverStatus = $state<ServerStatus>({ running: false });
  modelCapabilities = $state<ModelCapabilities>({ ...DEFAULT_CAPABILITIES });
  currentModel = $state("");
  /** The program has said how its start went: a model is ready, or it cannot get one ready. */
  startupSettled = $state(false);
  switchState = $state<SwitchPhase>({ phase: "idle" });
  /** The latest progress stage of the running load, which refines "preparing". */
  progressStage = $state("");
  models = $state<ModelOption[]>([]);
  /** The model the picker shows; differs from currentModel while a switch runs. */
  pickerModel = $state("");

  private phaseTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private api: Api,
    private notify: Notifier,
  ) {}

  get searchMode(): string {
    return this.config.search_mode || "off";
  }
  get thinkingEnabled(): boolean {
    return this.config.reasoning !== "off";
  }
  get thinkingSwitch(): "think" | "no_think" | "auto" {
    if (this.config.reasoning === "on") return "think";
    if (this.config.reasoning === "off") return "no_think";
    return "auto";
  }
  /**
   * The engine is another computer's: the program runs so (its statuses say), or is set to from its
   * next start. The program refuses what needs the engine on this computer (deleting models, its
   * hardware report, model folders), so the page offers none of it.
   */
  get remoteEngine(): boolean {
    return !!this.serverStatus.remote || this.config.engine_mode === "remote";
  }
  /** Why the controls that need the engine on this computer are off, or "" when they are on. */
  get localOnlyBlocked(): string {
    return this.remoteEngine ? REMOTE_UNAVAILABLE : "";
  }
  get switchRunning(): boolean {
    return this.switchState.phase === "first_load" || this.switchState.phase === "switching";
  }
  /** The stage the frame shows for the switch state. */
  get switchStage(): string {
    const s = this.switchState;
    switch (s.phase) {
      case "idle":
        return "idle";
      case "first_load":
      case "switching":
        return this.progressStage || "preparing";
      case "ready_after_switch":
        return "done";
      case "failed":
        return s.rolledBack ? "rolling_back" : "failed";
      case "timeout":
        return "failed";
    }
  }
  get switchMessage(): string {
    return this.switchState.phase === "timeout" ? "切换超时" : "";
  }
  get switchTarget(): string {
    return this.switchState.phase === "idle" ? "" : this.switchState.target;
  }

  async loadConfig() {
    try {
      const received = await this.api.GetConfig();
      const config = { ...DEFAULT_CONFIG, ...received } as Config;
      if (!config.reasoning && this.modelCapabilities.reasoning) config.reasoning = "auto";
      this.config = config;
    } catch (err) {
      console.error("load config:", err);
    }
  }

  async loadSearchKeys() {
    try {
      const keys = await this.api.GetSearchAPIKeys();
      this.searchAPIKeys = { ollama_api_key_set: keys.ollama_api_key_set, tavily_api_key_set: keys.tavily_api_key_set };
    } catch (err) {
      console.error("load search keys:", err);
    }
  }

  /**
   * Saves the changed members only, so what changed elsewhere since the page read the record (a
   * model switch, the knowledge-base switch) stays; the page's copy follows only when the
   * application took the change.
   */
  async updateConfig(change: Partial<Config>) {
    await this.api.UpdateConfig(change);
    this.config = { ...DEFAULT_CONFIG, ...(await this.api.GetConfig()) } as Config;
  }

  async loadModels() {
    try {
      this.models = (await this.api.GetAvailableModels()) ?? [];
      if (!this.pickerModel) this.pickerModel = this.currentModel || this.models.find((m) => m.is_default)?.name || "";
    } catch (err) {
      console.error("load models:", err);
    }
  }

  onStatus(status: ServerStatus) {
    this.serverStatus = status;
    if (status.capabilities) this.modelCapabilities = status.capabilities;
    if (!this.config.reasoning && this.modelCapabilities.reasoning) this.config.reasoning = "auto";
    if (tellsHowStartWent(status)) this.startupSettled = true;
    if (tellsHowStartWent(status) && !status.switching && SETTLED_BY_START.has(this.switchState.phase)) this.enter({ phase: "idle" });
    if (status.current_model && !this.switchRunning) {
      const previous = this.currentModel;
      this.currentModel = status.current_model;
      this.pickerModel = status.current_model;
      if (previous !== status.current_model) void this.loadConfig();
    }
  }

  onProgress(progress: SwitchProgress) {
    if (this.switchState.phase === "idle" && FIRST_LOAD_STAGES.has(progress.stage)) {
      this.enter({ phase: "first_load", startedAt: Date.now(), target: progress.targetModel || this.currentModel });
    }
    if (this.switchRunning) this.progressStage = progress.stage;
  }

  async switchModel(name: string) {
    if (this.switchRunning || !this.models.some((m) => m.name === name)) return;
    const previous = this.currentModel;
    this.pickerModel = name;
    this.enter({ phase: "switching", startedAt: Date.now(), target: name, previous });
    let result: SwitchResult;
    try {
      result = await this.api.SwitchModel(name);
    } catch (err) {
      this.pickerModel = previous;
      this.enter({ phase: "idle" });
      this.explainFailure(`切换模型失败: ${errorText(err)}`, "");
      return;
    }
    if (result.success) this.switchSucceeded(name, result);
    else this.switchFailed(name, previous, result);
  }

  private switchSucceeded(name: string, result: SwitchResult) {
    const model = result.current_model || name;
    this.currentModel = model;
    this.pickerModel = model;
    if (result.capabilities) this.modelCapabilities = result.capabilities;
    this.enter({ phase: "ready_after_switch", startedAt: Date.now(), target: model });
    void this.loadConfig();
    const caps = this.modelCapabilities;
    setTimeout(() => this.notify.toast("success", readyToast(model, caps), 3000), TOAST_DELAY_MS);
    void this.loadModels();
  }

  private switchFailed(name: string, previous: string, result: SwitchResult) {
    const rolledBack = !!result.rolled_back;
    this.enter({
      phase: "failed",
      startedAt: Date.now(),
      target: name,
      error: result.error ?? "",
      rolledBack,
      rollbackSuccess: !!result.rollback_success,
    });
    if (rolledBack && result.current_model) this.currentModel = result.current_model;
    this.pickerModel = rolledBack ? this.currentModel : previous;
    setTimeout(() => this.explainFailure(result.error ?? "", "模型加载失败"), TOAST_DELAY_MS);
  }

  private explainFailure(error: string, fallback: string) {
    const guidance = findGuidance(error);
    if (guidance) this.notify.alert(guidance.title, guidanceText(guidance), "知道了");
    else this.notify.toast("error", error || fallback, 5000);
  }

  private enter(next: SwitchPhase) {
    if (this.phaseTimer) clearTimeout(this.phaseTimer);
    this.phaseTimer = null;
    this.switchState = next;
    if (next.phase === "first_load" || next.phase === "switching") {
      this.progressStage = "";
      this.after(LOAD_TIMEOUT_MS, () => this.enter({ phase: "timeout", startedAt: next.startedAt, target: next.target }));
    } else if (next.phase === "ready_after_switch") {
      this.after(READY_HOLD_MS, () => this.enter({ phase: "idle" }));
    } else if (next.phase === "failed") {
      this.after(FAILED_HOLD_MS, () => this.enter({ phase: "idle" }));
    }
  }

  private after(ms: number, action: () => void) {
    this.phaseTimer = setTimeout(() => {
      this.phaseTimer = null;
      action();
    }, ms);
  }

  async deleteModel(name: string) {
    try {
      await this.api.DeleteModel(name);
      await this.api.ReloadModels();
      await this.loadModels();
      this.notify.toast("success", "模型删除成功", 3000);
    } catch (err) {
      this.notify.toast("error", `删除模型失败: ${errorText(err)}`, 5000);
    }
  }
}

export function readyToast(model: string, caps: ModelCapabilities): string {
  const kinds = [caps.image_input && "图片", caps.audio_input && "音频", caps.reasoning && "推理"].filter(Boolean);
  const support = kinds.length ? ` · 支持${kinds.join("、")}` : " · 仅文本";
  return `${shortModelName(model)}${support} 已就绪`;
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
