// The models the program recommends for this machine. Reading them asks the hub about each, which
// takes seconds, so the list is read when a view needs it and kept; a finished download marks its
// entry as downloaded without asking the hub again.
import type { Api } from "./api";
import { baseName, type RecommendedModel } from "./hub";
import { errorText } from "./stores/settings.svelte";

export class RecommendedModels {
  /** Null until the program has answered. */
  list = $state<RecommendedModel[] | null>(null);
  loading = $state(false);
  /** Why the hub could not be asked; the list then stays as it was. */
  error = $state("");

  private requests = 0;

  constructor(private api: Api) {}

  /** Reads the list again; only the answer to the latest read is kept. */
  async load() {
    const request = ++this.requests;
    this.loading = true;
    try {
      const list = (await this.api.GetRecommendedModels()) ?? [];
      if (request !== this.requests) return;
      this.list = list;
      this.error = "";
    } catch (err) {
      if (request === this.requests) this.error = errorText(err);
    } finally {
      if (request === this.requests) this.loading = false;
    }
  }

  /** Reads the list unless it was read already or is being read. */
  async ensure() {
    if (this.list === null && !this.loading) await this.load();
  }

  /** The entries of one model file of a repository; `fileName` is the file's name without folders. */
  setDownloaded(repository: string, fileName: string, downloaded: boolean) {
    if (!this.list) return;
    this.list = this.list.map((m) =>
      m.repository === repository && baseName(m.model?.name ?? "") === fileName ? { ...m, downloaded } : m,
    );
  }
}
