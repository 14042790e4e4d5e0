// The page's single set of stores, wired to the real bridge.
import { createApi } from "./api";
import { bridge } from "./bridge";
import { ChatStore } from "./stores/chat.svelte";
import { RecommendedModels } from "./recommended_models.svelte";
import { ConsoleStore } from "./stores/console.svelte";
import { DownloadsStore } from "./stores/downloads.svelte";
import { FirstRunStore } from "./stores/first_run.svelte";
import { SettingsStore } from "./stores/settings.svelte";
import { ThemeStore } from "./stores/theme.svelte";
import { ui } from "./stores/ui.svelte";
import { createWindowControls } from "./window";

export const api = createApi(bridge);
export const settings = new SettingsStore(api, ui);
export const chat = new ChatStore(api, settings);
export const theme = new ThemeStore();
export const engineConsole = new ConsoleStore();
export const firstRun = new FirstRunStore(api, settings);
export const downloads = new DownloadsStore(api, bridge, ui);
export const recommended = new RecommendedModels(api);
export const windowControls = createWindowControls(bridge);
export { bridge, ui };
