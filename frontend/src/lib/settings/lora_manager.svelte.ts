// LoRA adapters: the file paths the engine loads at its next start (kept in the configuration),
// and the scales of the adapters the running engine has, which apply at once.
import type { Api, LoraAdapter } from "../api";
import { errorText, type SettingsStore } from "../stores/settings.svelte";
import type { Notifier } from "../stores/ui.svelte";
import { splitPaths } from "./form_rules";
import type { SettingsEditor } from "./settings_editor.svelte";

export class LoraManager {
  adapters = $state<LoraAdapter[]>([]);
  loadError = $state("");
  loading = $state(false);

  constructor(
    private api: Api,
    private settings: SettingsStore,
    private editor: SettingsEditor,
    private notify: Notifier,
  ) {}

  get paths(): string[] {
    return splitPaths(this.editor.draft.lora_paths);
  }

  /** Picks a file for a new row (index undefined) or in place of row `index`. */
  async pick(index?: number) {
    let chosen: string;
    try {
      chosen = await this.api.SelectLoraFile();
    } catch (err) {
      this.notify.toast("error", `选择文件失败：${errorText(err)}`, 4000);
      return;
    }
    if (!chosen) return;
    const paths = this.paths;
    if (paths.some((p, i) => p === chosen && i !== index)) {
      this.notify.toast("warning", "该适配器已在列表中", 3000);
      return;
    }
    if (index === undefined) paths.push(chosen);
    else paths[index] = chosen;
    await this.savePaths(paths);
  }

  async remove(index: number) {
    const paths = this.paths;
    paths.splice(index, 1);
    await this.savePaths(paths);
  }

  private async savePaths(paths: string[]) {
    const lora_paths = paths.join(",");
    try {
      await this.settings.updateConfig({ lora_paths });
      this.editor.acceptSaved({ lora_paths });
      this.notify.toast("info", "路径已修改，重启应用后生效", 3000);
    } catch (err) {
      this.notify.toast("error", `保存失败：${errorText(err)}`, 4000);
    }
  }

  async load() {
    this.loading = true;
    try {
      this.adapters = (await this.api.GetLoraAdapters()) ?? [];
      this.loadError = "";
    } catch (err) {
      this.adapters = [];
      this.loadError = `加载失败：${errorText(err)}`;
    } finally {
      this.loading = false;
    }
  }

  async toggle(id: number, on: boolean) {
    const ok = await this.write(id, on ? 1 : 0, "操作失败：");
    if (ok) this.notify.toast("success", `${on ? "已启用" : "已禁用"}适配器 #${id}`, 2000);
  }

  async setScale(id: number, scale: number) {
    if (!Number.isFinite(scale)) return;
    const clamped = Math.min(2, Math.max(0.01, scale));
    const ok = await this.write(id, clamped, "保存失败：");
    if (ok) this.notify.toast("success", `Scale 已更新为 ${clamped}`, 2000);
  }

  /** Writes every adapter with one changed scale; on failure the old scale comes back. */
  private async write(id: number, scale: number, failure: string): Promise<boolean> {
    const previous = this.adapters;
    this.adapters = previous.map((a) => (a.id === id ? { ...a, scale } : a));
    try {
      await this.api.SetLoraAdapters(this.adapters);
      return true;
    } catch (err) {
      this.adapters = previous;
      this.notify.toast("error", `${failure}${errorText(err)}`, 4000);
      return false;
    }
  }
}
