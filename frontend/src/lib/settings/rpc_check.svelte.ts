// The settings page's connection check of the configured RPC workers: the program tries each
// one (a few seconds at most) and says which it reached, and why not the others.
import type { Api } from "../api";
import { errorText } from "../stores/settings.svelte";
import type { RpcWorkerReport } from "../types";

export class RpcWorkerCheck {
  /** Null until a check has finished. */
  reports = $state<RpcWorkerReport[] | null>(null);
  checking = $state(false);
  error = $state("");

  constructor(private api: Api) {}

  async check() {
    if (this.checking) return;
    this.checking = true;
    this.error = "";
    try {
      this.reports = (await this.api.CheckRPCWorkers([])) ?? [];
    } catch (err) {
      this.reports = null;
      this.error = `检查连接失败：${errorText(err)}`;
    } finally {
      this.checking = false;
    }
  }

  /** What the latest check found for a worker, in words; null when it was not checked. */
  resultOf(address: string): { reachable: boolean; text: string } | null {
    const report = this.reports?.find((r) => r.address === address);
    if (!report) return null;
    return { reachable: report.reachable, text: report.reachable ? "可以连接" : report.error || "无法连接" };
  }
}
