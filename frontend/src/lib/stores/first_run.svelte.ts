// The first-run guide: shown in the empty chat while the program lacks an engine or models,
// it says what is missing, offers what was found on this computer, and names the one step to
// take by hand. It appears with a status naming a setup problem and goes with a status whose
// model is ready; the statuses in between (a model loading) leave it as it is. It is about this
// computer's engine and models, so a status of a remote engine (even one that cannot be reached)
// never shows it.
import type { Api } from "../api";
import { ModelFolderSearch } from "../model_folders.svelte";
import type { EngineInfo, ServerStatus, SetupProblem, SetupState } from "../types";
import { errorText, type SettingsStore } from "./settings.svelte";

export const ENGINE_ORIGIN_LABELS: Record<EngineInfo["origin"], string> = {
  setting: "设置中的路径",
  path: "系统 PATH",
  build: "本机编译的 llama.cpp",
};

export class FirstRunStore {
  shown = $state(false);
  /** The problem the latest status named. */
  problem = $state<SetupProblem | null>(null);
  /** Null until the program has answered. */
  setup = $state<SetupState | null>(null);
  /** Null until a search has finished. */
  engines = $state<EngineInfo[] | null>(null);
  findingEngines = $state(false);
  /** The engine or folder being taken into use, while its call runs. */
  using = $state("");
  error = $state("");
  readonly folders: ModelFolderSearch;

  private setupRequests = 0;

  constructor(
    private api: Api,
    private settings: Pick<SettingsStore, "loadModels">,
  ) {
    this.folders = new ModelFolderSearch(api);
  }

  get engineMissing(): boolean {
    if (!this.setup) return this.problem === "no_engine";
    return !this.setup.engine || this.setup.engine_problem !== "";
  }

  get modelsMissing(): boolean {
    if (!this.setup) return this.problem === "no_models";
    return this.setup.model_count === 0;
  }

  onStatus(status: ServerStatus) {
    if (status.setup && !status.remote) {
      this.shown = true;
      this.problem = status.setup;
      void this.refresh();
    } else if (status.model_ready || status.remote) {
      this.shown = false;
      this.problem = null;
      this.error = "";
    }
  }

  /** Engines are looked for unasked (a quick check of a few places); model folders only on request. */
  private async refresh() {
    await this.loadSetupState();
    if (this.engineMissing && this.engines === null) await this.findEngines();
  }

  async loadSetupState() {
    // Statuses come in bursts; only the answer to the latest request is kept.
    const request = ++this.setupRequests;
    try {
      const state = await this.api.GetSetupState();
      if (request === this.setupRequests) this.setup = state;
    } catch (err) {
      if (request === this.setupRequests) this.error = `读取程序状态失败：${errorText(err)}`;
    }
  }

  async findEngines() {
    if (this.findingEngines) return;
    this.findingEngines = true;
    try {
      this.engines = (await this.api.FindEngines()) ?? [];
    } catch (err) {
      this.error = `查找推理引擎失败：${errorText(err)}`;
    } finally {
      this.findingEngines = false;
    }
  }

  useEngine(path: string): Promise<boolean> {
    return this.take(path, () => this.api.UseEngine(path), "使用此引擎失败");
  }

  async useModelFolder(path: string): Promise<boolean> {
    const taken = await this.take(path, () => this.api.UseModelFolder(path), "使用此文件夹失败");
    if (taken) {
      this.folders.markInUse(path);
      await this.settings.loadModels();
    }
    return taken;
  }

  /** One engine or folder at a time: the program restarts or reloads for each. */
  private async take(path: string, call: () => Promise<void>, failure: string): Promise<boolean> {
    if (this.using) return false;
    this.using = path;
    this.error = "";
    try {
      await call();
    } catch (err) {
      this.error = `${failure}：${errorText(err)}`;
      return false;
    } finally {
      this.using = "";
    }
    await this.loadSetupState();
    return true;
  }
}
