// The settings page's working copy of the configuration: edits land here, and a save follows
// shortly after the last one. A save lays the page's edits over the program's current record,
// so a change made elsewhere meanwhile (a model switch's model_path) is not written back over.
// A refused save keeps the copy and puts the program's message beside the member it names.
import type { Api } from "../api";
import type { Config } from "../config";
import { errorText, type SettingsStore } from "../stores/settings.svelte";
import type { Notifier } from "../stores/ui.svelte";
import { CONTEXT_STOPS, nearestStop } from "./context_stops";
import { adjustForModel, refusedField, sameValue, watchedDiffer, withoutGpuOnlyCacheTypes } from "./form_rules";
import { findReference, referenceValues, type ReferenceRow } from "./reference_params";

export const SAVE_DELAY_MS = 1500;

/** The parts of GetSmartParams the page shows. */
export interface SmartParamsReport {
  hardware: { cpu_cores?: number; has_gpu?: boolean; gpu_name?: string; gpu_vram_mb?: number; rpc_worker_mb?: number };
  model: Record<string, unknown>;
  params: Record<string, unknown>;
  overrides: Record<string, boolean>;
}

function changedMembers(draft: Config, base: Config): Partial<Config> {
  const edits: Record<string, unknown> = {};
  for (const key of Object.keys(draft) as (keyof Config)[]) {
    if (!sameValue(draft[key], base[key])) edits[key] = draft[key];
  }
  return edits as Partial<Config>;
}

export class SettingsEditor {
  draft = $state<Config>() as Config;
  /** The record the copy was taken from or last saved as; edits are what differs from it. */
  private base = $state<Config>() as Config;
  /** Taken as present until the hardware report says otherwise, so no choice is hidden by a failed read. */
  hasGpu = $state(true);
  smartParams = $state<SmartParamsReport | null>(null);
  serverKeySet = $state(false);
  fieldErrors = $state<Partial<Record<keyof Config, string>>>({});

  private timer: ReturnType<typeof setTimeout> | null = null;
  private saves: Promise<void> = Promise.resolve();

  constructor(
    private api: Api,
    private settings: SettingsStore,
    private notify: Notifier,
  ) {
    this.takeRecord();
  }

  get modified(): boolean {
    return watchedDiffer(this.draft, this.base);
  }

  private takeRecord() {
    this.base = { ...this.settings.config };
    this.draft = { ...this.settings.config };
  }

  async open() {
    await this.settings.loadConfig();
    this.takeRecord();
    await Promise.all([this.settings.loadSearchKeys(), this.readServerKey(), this.readHardware()]);
    if (!this.hasGpu) this.set(withoutGpuOnlyCacheTypes(this.draft));
  }

  /** Edits the copy; a save follows SAVE_DELAY_MS after the last edit that leaves it modified. */
  set(change: Partial<Config>) {
    if (Object.keys(change).length === 0) return;
    this.draft = { ...this.draft, ...change };
    const errors = { ...this.fieldErrors };
    for (const key of Object.keys(change)) delete errors[key as keyof Config];
    this.fieldErrors = errors;
    this.cancelPending();
    if (this.modified) this.timer = setTimeout(() => void this.save(), SAVE_DELAY_MS);
  }

  /** Edits and saves at once (switches whose effect the user expects right away). */
  setAndSave(change: Partial<Config>): Promise<void> {
    this.set(change);
    return this.save();
  }

  /** Saves the copy now when it differs; saves run one after another. */
  save(): Promise<void> {
    this.cancelPending();
    this.saves = this.saves.then(() => this.saveOnce());
    return this.saves;
  }

  /** Saves at once a change the program takes only at its next start, and says so once it is saved. */
  async saveForNextStart(change: Partial<Config>) {
    await this.setAndSave(change);
    if (!this.modified) this.notify.toast("info", "已保存，下次启动 Quenlo 时生效", 3000);
  }

  /** Records a member saved by other means (the LoRA paths) without scheduling a save. */
  acceptSaved(change: Partial<Config>) {
    this.base = { ...this.base, ...change };
    this.draft = { ...this.draft, ...change };
  }

  /** Leaving the page: a change still waiting for its save is saved now rather than dropped. */
  close(): Promise<void> {
    return this.timer ? this.save() : this.saves;
  }

  private async saveOnce() {
    const edits = changedMembers(this.draft, this.base);
    if (Object.keys(edits).length === 0) return;
    try {
      await this.settings.updateConfig(edits);
      // Edits made while the save ran stay on top of the saved record.
      const later = changedMembers(this.draft, { ...this.base, ...edits });
      this.base = { ...this.settings.config };
      this.draft = { ...this.settings.config, ...later };
      this.fieldErrors = {};
    } catch (err) {
      const message = errorText(err);
      const field = refusedField(message);
      if (field) this.fieldErrors = { ...this.fieldErrors, [field]: message };
      this.notify.toast("error", field ? "保存失败" : `保存失败: ${message}`, 4000);
      return;
    }
    if ("model_dirs" in edits) await this.reloadModels();
  }

  /** The program reads the model folders only when asked to; the picker follows its new list. */
  private async reloadModels() {
    try {
      await this.api.ReloadModels();
    } catch (err) {
      this.notify.toast("error", `重新读取模型列表失败: ${errorText(err)}`, 4000);
    }
    await this.settings.loadModels();
  }

  private cancelPending() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  get reference(): ReferenceRow | null {
    return findReference(this.settings.currentModel);
  }

  get thinking(): boolean {
    return this.draft.reasoning !== "off";
  }

  applyReference(row: ReferenceRow) {
    const values = referenceValues(row, this.thinking);
    this.set({
      temperature: values.temperature,
      top_p: values.top_p,
      top_k: values.top_k,
      repeat_penalty: values.repeat_penalty,
      context_size: CONTEXT_STOPS[nearestStop(values.context_size)],
    });
    const mode = values === row.thinking ? "思考模式" : "非思考模式";
    this.notify.toast("success", `已应用 ${row.name} ${mode}参考参数`, 3000);
  }

  /** A newly loaded model: fit an untouched copy to it; the changes are saved like any other. */
  async onModelChanged() {
    if (this.modified) return;
    await this.settings.loadConfig();
    this.takeRecord();
    const row = this.reference;
    if (row) this.applyReference(row);
    this.set(adjustForModel(this.draft, this.settings.modelCapabilities));
    if (!this.hasGpu) this.set(withoutGpuOnlyCacheTypes(this.draft));
  }

  async saveSearchKeys(ollama: string, tavily: string) {
    if (!ollama && !tavily) return;
    try {
      await this.api.SetSearchAPIKeys({ ollama_api_key: ollama, tavily_api_key: tavily, ollama_api_key_set: false, tavily_api_key_set: false });
      this.notify.toast("success", "API Key 已保存", 2000);
    } catch (err) {
      this.notify.toast("error", `保存 API Key 失败: ${errorText(err)}`, 4000);
    }
    await this.settings.loadSearchKeys();
  }

  async saveServerKey(key: string) {
    if (!key) return;
    try {
      await this.api.SetServerAPIKey(key);
      this.notify.toast("success", "服务 API Key 已保存", 2000);
    } catch (err) {
      this.notify.toast("error", `保存 API Key 失败: ${errorText(err)}`, 4000);
    }
    await this.readServerKey();
  }

  async readServerKey() {
    try {
      this.serverKeySet = await this.api.HasServerAPIKey();
    } catch (err) {
      console.error("read server key flag:", err);
    }
  }

  private async readHardware() {
    // The program has no hardware report for another computer's engine.
    if (this.settings.remoteEngine) return;
    try {
      const report = (await this.api.GetSmartParams()) as SmartParamsReport;
      this.smartParams = report;
      this.hasGpu = report?.hardware?.has_gpu ?? true;
    } catch (err) {
      console.error("read smart params:", err);
      this.hasGpu = true;
    }
  }
}
