// The settings page's models from the hub: the recommended models, a search of the hub and the
// model files of a repository found, the models in the application's folder, and the hub's access
// token. The download queue itself is the page-wide DownloadsStore; this only asks it to queue.
import type { Api } from "../api";
import {
  baseName,
  recommendedRequest,
  roleChange,
  roleOfRepository,
  type DownloadedModel,
  type HubModel,
  type HubRepository,
  type ModelDownload,
  type RecommendedModel,
} from "../hub";
import type { RecommendedModels } from "../recommended_models.svelte";
import type { DownloadsStore } from "../stores/downloads.svelte";
import { errorText, type SettingsStore } from "../stores/settings.svelte";
import type { Notifier } from "../stores/ui.svelte";
import type { SettingsEditor } from "./settings_editor.svelte";

export const SEARCH_LIMIT = 30;

export interface ModelHubDeps {
  api: Api;
  downloads: Pick<DownloadsStore, "download" | "whenFinished">;
  recommended: Pick<RecommendedModels, "load" | "setDownloaded">;
  settings: Pick<SettingsStore, "updateConfig" | "deleteModel">;
  /** The page's working copy, told of a role saved from here so it does not show the old value. */
  editor: Pick<SettingsEditor, "acceptSaved">;
  notify: Notifier;
}

export class ModelHub {
  query = $state("");
  /** Null until a search has finished. */
  results = $state<HubRepository[] | null>(null);
  searching = $state(false);
  searchError = $state("");
  /** The repository whose models are listed, or "". */
  repository = $state("");
  repositoryModels = $state<HubModel[] | null>(null);
  listing = $state(false);
  listError = $state("");
  /** Model names whose vision projector is to come along. */
  projectors = $state<Record<string, boolean>>({});
  downloaded = $state<DownloadedModel[] | null>(null);
  downloadedError = $state("");
  tokenSet = $state(false);

  private stopFollowing: (() => void) | null = null;
  private listRequests = 0;

  constructor(private deps: ModelHubDeps) {}

  /** Reads what the section shows; a download finishing meanwhile is added to the folder's list. */
  async open() {
    this.stopFollowing ??= this.deps.downloads.whenFinished(() => void this.loadDownloaded());
    await Promise.all([this.deps.recommended.load(), this.loadDownloaded(), this.readToken()]);
  }

  close() {
    this.stopFollowing?.();
    this.stopFollowing = null;
  }

  async loadDownloaded() {
    try {
      this.downloaded = (await this.deps.api.GetDownloadedModels()) ?? [];
      this.downloadedError = "";
    } catch (err) {
      this.downloadedError = `读取已下载的模型失败：${errorText(err)}`;
    }
  }

  async search() {
    const query = this.query.trim();
    if (!query || this.searching) return;
    this.searching = true;
    this.searchError = "";
    try {
      this.results = (await this.deps.api.SearchHubModels(query)) ?? [];
      this.closeRepository();
    } catch (err) {
      this.searchError = `搜索失败：${errorText(err)}`;
    } finally {
      this.searching = false;
    }
  }

  /** Lists a repository's models; opening the open one again closes it. */
  async openRepository(id: string) {
    if (this.repository === id) return this.closeRepository();
    const request = ++this.listRequests;
    this.repository = id;
    this.repositoryModels = null;
    this.listError = "";
    this.listing = true;
    try {
      const models = (await this.deps.api.GetHubRepositoryModels(id)) ?? [];
      if (request === this.listRequests) this.repositoryModels = models;
    } catch (err) {
      if (request === this.listRequests) this.listError = `读取仓库的模型失败：${errorText(err)}`;
    } finally {
      if (request === this.listRequests) this.listing = false;
    }
  }

  private closeRepository() {
    this.listRequests++;
    this.repository = "";
    this.repositoryModels = null;
    this.listError = "";
    this.listing = false;
  }

  /** The folder holds this model file of the repository already. */
  hasDownloaded(repository: string, name: string): boolean {
    const file = baseName(name);
    return !!this.downloaded?.some((m) => m.repository === repository && baseName(m.path) === file);
  }

  setProjector(name: string, on: boolean) {
    this.projectors = { ...this.projectors, [name]: on };
  }

  downloadRecommended(model: RecommendedModel): Promise<boolean> {
    const request = recommendedRequest(model);
    return request ? this.deps.downloads.download(request) : Promise.resolve(false);
  }

  /** A model of the open repository, its projector along when ticked. */
  downloadModel(model: HubModel): Promise<boolean> {
    return this.deps.downloads.download({
      repository: this.repository,
      name: model.name,
      with_projector: model.projector !== "" && !!this.projectors[model.name],
      role: roleOfRepository(this.repository),
    });
  }

  /** Makes a finished embedding or reranker download the knowledge base's. */
  async useInRole(download: ModelDownload) {
    const change = roleChange(download);
    if (!change) return;
    try {
      await this.deps.settings.updateConfig(change);
      this.deps.editor.acceptSaved(change);
      const role = download.offer === "embedding" ? "嵌入模型" : "重排序模型";
      this.deps.notify.toast("success", `已将 ${download.model_name} 设为${role}`, 3000);
    } catch (err) {
      this.deps.notify.toast("error", `保存失败：${errorText(err)}`, 4000);
    }
  }

  /** Deletes a model of the folder (asked for confirmation by the view first). */
  async deleteDownloaded(model: DownloadedModel) {
    await this.deps.settings.deleteModel(model.model_name);
    await this.loadDownloaded();
    if (!this.downloaded?.some((m) => m.path === model.path)) {
      this.deps.recommended.setDownloaded(model.repository, baseName(model.path), false);
    }
  }

  async readToken() {
    try {
      this.tokenSet = await this.deps.api.HasHubToken();
    } catch (err) {
      console.error("hub token flag:", err);
    }
  }

  /** Stores a typed token; "" clears the stored one. */
  async saveToken(token: string) {
    try {
      await this.deps.api.SetHubToken(token);
      this.deps.notify.toast("success", token ? "访问令牌已保存" : "访问令牌已清除", 2000);
    } catch (err) {
      this.deps.notify.toast("error", `保存访问令牌失败：${errorText(err)}`, 4000);
    }
    await this.readToken();
  }
}
