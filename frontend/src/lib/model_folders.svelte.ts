// Folders of this computer that already hold models, found on request. The search reads folder
// listings and model headers for up to a few seconds, so it runs only when the user asks, one
// search at a time.
import type { Api } from "./api";
import { errorText } from "./stores/settings.svelte";
import type { ModelFolder } from "./types";

const NAMES_SHOWN = 3;

export class ModelFolderSearch {
  /** Null until a search has finished. */
  folders = $state<ModelFolder[] | null>(null);
  finding = $state(false);
  error = $state("");

  constructor(private api: Api) {}

  async find() {
    if (this.finding) return;
    this.finding = true;
    this.error = "";
    try {
      this.folders = (await this.api.FindModelFolders()) ?? [];
    } catch (err) {
      this.error = `查找模型失败：${errorText(err)}`;
    } finally {
      this.finding = false;
    }
  }

  /** A folder just taken into use, marked so without scanning again. */
  markInUse(path: string) {
    this.folders = this.folders?.map((f) => (f.path === path ? { ...f, in_use: true } : f)) ?? null;
  }
}

/** The count and the first few model names of a folder, in one line. */
export function folderModelsText(models: readonly string[]): string {
  const names = models.slice(0, NAMES_SHOWN).join("、");
  return `${models.length} 个模型：${names}${models.length > NAMES_SHOWN ? " 等" : ""}`;
}
