// What the frame does when it is mounted: listen to the application's events, feed the
// stores, and load what the first screen needs. Returns the function that removes it all.
import type { Api } from "./api";
import type { Bridge } from "./bridge";
import { baseName, type ModelDownload } from "./hub";
import type { RecommendedModels } from "./recommended_models.svelte";
import type { ChatStore } from "./stores/chat.svelte";
import type { ConsoleStore } from "./stores/console.svelte";
import type { DownloadsStore } from "./stores/downloads.svelte";
import type { FirstRunStore } from "./stores/first_run.svelte";
import type { SettingsStore } from "./stores/settings.svelte";
import type { UiStore } from "./stores/ui.svelte";
import type { AbnormalConversation, ServerStatus, StreamEvent, SwitchProgress } from "./types";

export interface PageParts {
  bridge: Bridge;
  api: Api;
  settings: SettingsStore;
  chat: ChatStore;
  console: ConsoleStore;
  firstRun: Pick<FirstRunStore, "onStatus" | "shown" | "loadSetupState">;
  downloads: Pick<DownloadsStore, "start" | "whenFinished">;
  recommended: Pick<RecommendedModels, "setDownloaded">;
  ui: Pick<UiStore, "toast" | "alert" | "exitMessage">;
}

const cleanupToast = (count: number) => `已自动清理 ${count} 个异常会话（无有效消息）`;

export function startPage(p: PageParts): () => void {
  let sawRunning = false;
  const onStatus = (status: ServerStatus) => {
    p.settings.onStatus(status);
    p.firstRun.onStatus(status);
    if (status.running && !sawRunning) {
      sawRunning = true;
      void p.chat.loadConversations();
    }
  };

  // The program lists a downloaded model once it is done: the picker and the guide follow it
  // without a restart.
  const onDownloaded = (download: ModelDownload) => {
    void p.settings.loadModels();
    if (p.firstRun.shown) void p.firstRun.loadSetupState();
    p.recommended.setDownloaded(download.repository, baseName(download.name), true);
    p.ui.toast("success", `${download.model_name || download.name} 下载完成`, 4000);
  };

  const off = [
    p.downloads.start(),
    p.downloads.whenFinished(onDownloaded),
    p.bridge.on("chat:stream", (e) => void p.chat.onStream(e as StreamEvent)),
    p.bridge.on("server:status", (s) => onStatus(s as ServerStatus)),
    p.bridge.on("server:switchProgress", (e) => p.settings.onProgress(e as SwitchProgress)),
    p.bridge.on("server:mmprojUnavailable", () =>
      p.ui.toast("warning", "多模态功能已降级为纯文本模式（mmproj 不兼容）", 5000),
    ),
    // The reranker or the embedding model could not be loaded beside the chat model.
    p.bridge.on("server:auxiliaryModelFailed", (e) =>
      p.ui.toast("warning", String((e as { message?: string })?.message ?? ""), 8000),
    ),
    p.bridge.on("chat:abnormal_cleanup", (e) => {
      void p.chat.loadConversations();
      p.ui.toast("info", cleanupToast(Number((e as { count?: number })?.count ?? 0)), 5000);
    }),
    p.bridge.on("shutdown:progress", (e) => {
      p.ui.exitMessage = String((e as { message?: string })?.message ?? "");
    }),
    p.bridge.on("server:log", (line) => p.console.add(String(line))),
    // Without a window the program's message boxes come to the page.
    p.bridge.on("app:error", (e) => {
      const { title, message } = (e ?? {}) as { title?: string; message?: string };
      p.ui.alert(String(title ?? ""), String(message ?? ""), "确定");
    }),
  ];

  p.api.GetServerStatus().then(onStatus, (err) => console.error("server status:", err));
  void p.chat.loadConversations();
  void p.settings.loadConfig();
  p.api.GetCleanupResult().then(
    (removed: AbnormalConversation[] | null) => {
      if (!removed?.length) return;
      void p.chat.loadConversations();
      p.ui.toast("info", cleanupToast(removed.length), 5000);
    },
    (err) => console.error("cleanup result:", err),
  );
  void p.settings.loadModels();

  return () => off.forEach((remove) => remove());
}
