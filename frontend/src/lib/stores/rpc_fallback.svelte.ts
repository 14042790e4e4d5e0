// RPC workers that could not be reached: the program then does not start the local engine with
// them and its status names them. The page says so for as long as the latest status does, and
// offers to start the engine without the workers for this run.
import type { Api } from "../api";
import { errorText, type SettingsStore } from "./settings.svelte";
import type { Notifier } from "./ui.svelte";

export class RpcFallback {
  /** The call to start without the workers runs. */
  starting = $state(false);

  constructor(
    private api: Api,
    private settings: Pick<SettingsStore, "serverStatus">,
    private notify: Notifier,
  ) {}

  get unreachable(): string[] {
    return this.settings.serverStatus.rpc_unreachable ?? [];
  }

  get shown(): boolean {
    return this.unreachable.length > 0;
  }

  get message(): string {
    return this.settings.serverStatus.error || `无法连接 RPC 工作节点：${this.unreachable.join("、")}`;
  }

  async startWithoutWorkers() {
    if (this.starting) return;
    this.starting = true;
    try {
      await this.api.StartWithoutRPCWorkers();
    } catch (err) {
      this.notify.toast("error", `不使用 RPC 工作节点启动失败：${errorText(err)}`, 5000);
    } finally {
      this.starting = false;
    }
  }
}
