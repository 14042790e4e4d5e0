// The program's model downloads: the queue it holds for this run, followed through hub:download
// events. The list is read once the events are followed, and events that arrive while it is read
// are laid over it again, so the newest state of each download wins whichever came first.
import type { Api } from "../api";
import type { Bridge } from "../bridge";
import { isActive, sameModel, type DownloadRequest, type ModelDownload } from "../hub";
import { errorText } from "./settings.svelte";
import type { Notifier } from "./ui.svelte";

export type FinishedHandler = (download: ModelDownload) => void;

function isDownload(payload: unknown): payload is ModelDownload {
  const d = payload as ModelDownload | null;
  return typeof d?.id === "string" && typeof d.state === "string";
}

export class DownloadsStore {
  /** Newest last, as the program lists them. */
  items = $state<ModelDownload[]>([]);
  /** Why the program refused to queue a model, by "repository/name", until it is asked again. */
  refusals = $state<Record<string, string>>({});

  private finished = new Set<FinishedHandler>();
  /** The requests of this page, so a retry asks for the same files (the projector among them). */
  private requests = new Map<string, DownloadRequest>();
  /** Events received while the list is being read; null when no read runs. */
  private pending: ModelDownload[] | null = null;

  constructor(
    private api: Api,
    private events: Pick<Bridge, "on">,
    private notify: Notifier,
  ) {}

  /** Follows the events and reads the list; returns what stops following them. */
  start(): () => void {
    const off = this.events.on("hub:download", (payload) => {
      if (isDownload(payload)) this.onEvent(payload);
    });
    void this.load();
    return off;
  }

  async load() {
    this.pending = [];
    try {
      const listed = (await this.api.GetModelDownloads()) ?? [];
      const later = this.pending;
      this.items = listed;
      for (const download of later) this.put(download);
    } catch (err) {
      console.error("model downloads:", err);
    } finally {
      this.pending = null;
    }
  }

  onEvent(download: ModelDownload) {
    this.pending?.push(download);
    const before = this.items.find((d) => d.id === download.id);
    this.put(download);
    if (download.state === "done" && before?.state !== "done") {
      for (const handler of [...this.finished]) handler(download);
    }
  }

  /** Called once for each download that finishes while the page runs; returns what removes it. */
  whenFinished(handler: FinishedHandler): () => void {
    this.finished.add(handler);
    return () => this.finished.delete(handler);
  }

  /** The download the title bar shows: the one whose bytes come in now. */
  get running(): ModelDownload | null {
    return this.items.find((d) => d.state === "downloading") ?? null;
  }

  /** The latest download of one model file, or null when it was never asked for in this run. */
  latestFor(repository: string, name: string): ModelDownload | null {
    return this.items.findLast((d) => sameModel(d, { repository, name })) ?? null;
  }

  /** A later download of the same model replaced this one (a resume may get a new id). */
  superseded(download: ModelDownload): boolean {
    return this.latestFor(download.repository, download.name)?.id !== download.id;
  }

  refusalFor(repository: string, name: string): string {
    return this.refusals[`${repository}/${name}`] ?? "";
  }

  /** Queues a model (again, for a cancelled one: its partial file is continued). */
  async download(request: DownloadRequest): Promise<boolean> {
    const key = `${request.repository}/${request.name}`;
    this.requests.set(key, request);
    this.refusals = Object.fromEntries(Object.entries(this.refusals).filter(([k]) => k !== key));
    try {
      const queued = await this.api.DownloadHubModel(request);
      if (isDownload(queued) && !this.followedAlready(queued.id)) this.put(queued);
      return true;
    } catch (err) {
      this.refusals = { ...this.refusals, [key]: errorText(err) };
      this.notify.toast("error", `无法下载 ${request.name}：${errorText(err)}`, 5000);
      return false;
    }
  }

  /** Asks again for a stopped download, as it was asked for when this page asked. */
  retry(download: ModelDownload): Promise<boolean> {
    const asked = this.requests.get(`${download.repository}/${download.name}`);
    return this.download(
      asked ?? { repository: download.repository, name: download.name, with_projector: false, role: download.role },
    );
  }

  async cancel(id: string) {
    try {
      await this.api.CancelModelDownload(id);
    } catch (err) {
      this.notify.toast("error", `取消下载失败：${errorText(err)}`, 4000);
    }
  }

  /**
   * Its events came before the answer and are newer than it. A download that had stopped
   * (cancelled, failed) and is asked for again may keep its id; then the answer is the news.
   */
  private followedAlready(id: string): boolean {
    const known = this.items.find((d) => d.id === id);
    return !!known && (isActive(known) || known.state === "done");
  }

  private put(download: ModelDownload) {
    const at = this.items.findIndex((d) => d.id === download.id);
    if (at < 0) this.items = [...this.items, download];
    else this.items = this.items.map((d, i) => (i === at ? download : d));
  }
}
