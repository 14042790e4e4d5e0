// RPC workers that could not be reached: at start the program then does not start the local
// engine with them, and after a worker went away the engine loads the model on the devices it
// can still reach. The status names them; the page says so for as long as the latest status
// does, and offers to start the engine without the workers while it is held back for them.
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

  /** The engine was held back for the workers: it can start without them. Once it runs, it
   *  leaves out a worker it cannot reach by itself. */
  get offersStart(): boolean {
    return !this.settings.serverStatus.running;
  }

  get message(): string {
    const workers = this.unreachable.join("、");
    if (this.settings.serverStatus.model_ready) {
      return `无法连接 RPC 工作节点：${workers}。模型已在其余设备上运行；工作节点恢复后，重新启动 Quenlo 即可再次使用它们。`;
    }
    return this.settings.serverStatus.error || `无法连接 RPC 工作节点：${workers}`;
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
