// The settings page's MCP servers: the list the program runs (followed while the section is
// open), the import of a pasted configuration, its export, the add/edit form, and the switches
// of each server and tool. Every change comes back as an mcp:servers event, so nothing here
// changes the list itself; a refused change reads the list again, so the switches show what is stored.
import type { Api } from "../api";
import type { MCPServer } from "../mcp";
import type { McpServersStore } from "../stores/mcp_servers.svelte";
import { errorText } from "../stores/settings.svelte";
import type { Notifier } from "../stores/ui.svelte";
import { emptyForm, formOf, serverInput, type McpForm } from "./mcp_form";

export interface McpSettingsDeps {
  api: Api;
  servers: Pick<McpServersStore, "start" | "load" | "items">;
  notify: Notifier;
  /** Puts a text on the clipboard; false when it could not. */
  copy: (text: string) => Promise<boolean>;
}

export class McpSettings {
  importText = $state("");
  /** The program's words on what is wrong with the pasted text. */
  importError = $state("");
  importing = $state(false);
  /** The exported configuration once asked for, "" before. */
  exportText = $state("");
  /** The server form when open. */
  form = $state<McpForm | null>(null);
  /** The name of the server the form edits, "" for a new one. */
  editing = $state("");
  formError = $state("");
  saving = $state(false);

  private stopFollowing: (() => void) | null = null;

  constructor(private deps: McpSettingsDeps) {}

  open() {
    this.stopFollowing ??= this.deps.servers.start();
  }

  close() {
    this.stopFollowing?.();
    this.stopFollowing = null;
  }

  async importJson() {
    const json = this.importText.trim();
    if (!json || this.importing) return;
    this.importing = true;
    this.importError = "";
    try {
      const names = (await this.deps.api.ImportMCPServers(json)) ?? [];
      this.importText = "";
      this.deps.notify.toast(
        "success",
        names.length ? `已导入 ${names.length} 个服务：${names.join("、")}` : "配置中没有服务",
        3000,
      );
    } catch (err) {
      this.importError = errorText(err) || "导入失败";
    } finally {
      this.importing = false;
    }
  }

  /** Shows the configuration and copies it; secrets come as "***". */
  async exportJson() {
    try {
      this.exportText = await this.deps.api.ExportMCPServers();
    } catch (err) {
      this.deps.notify.toast("error", `导出失败：${errorText(err)}`, 4000);
      return;
    }
    const copied = await this.deps.copy(this.exportText);
    this.deps.notify.toast(
      copied ? "success" : "warning",
      copied ? "JSON 配置已复制（密钥已隐去）" : "无法复制到剪贴板，请手动复制下方内容",
      3000,
    );
  }

  startAdd() {
    this.form = emptyForm();
    this.editing = "";
    this.formError = "";
  }

  startEdit(server: MCPServer) {
    this.form = formOf(server);
    this.editing = server.name;
    this.formError = "";
  }

  closeForm() {
    this.form = null;
    this.editing = "";
    this.formError = "";
  }

  async saveForm() {
    if (!this.form || this.saving) return;
    const checked = serverInput(
      this.form,
      this.editing,
      this.deps.servers.items.map((s) => s.name),
    );
    if ("error" in checked) {
      this.formError = checked.error;
      return;
    }
    this.saving = true;
    this.formError = "";
    try {
      await this.deps.api.SaveMCPServer(checked.server);
      this.closeForm();
      this.deps.notify.toast("success", `已保存 ${checked.server.name}`, 2000);
    } catch (err) {
      this.formError = `保存失败：${errorText(err)}`;
    } finally {
      this.saving = false;
    }
  }

  setEnabled(name: string, on: boolean) {
    return this.change(() => this.deps.api.SetMCPServerEnabled(name, on), on ? "启用失败" : "停用失败");
  }

  restart(name: string) {
    return this.change(() => this.deps.api.RestartMCPServer(name), "重启失败");
  }

  /** Removes a server (asked for confirmation by the view first). */
  async remove(name: string) {
    if (await this.change(() => this.deps.api.RemoveMCPServer(name), "删除失败")) {
      if (this.editing === name) this.closeForm();
    }
  }

  setToolEnabled(name: string, tool: string, on: boolean) {
    return this.change(() => this.deps.api.SetMCPToolEnabled(name, tool, on), "保存失败");
  }

  setToolAlwaysAllowed(name: string, tool: string, on: boolean) {
    return this.change(() => this.deps.api.SetMCPToolAlwaysAllowed(name, tool, on), "保存失败");
  }

  private async change(call: () => Promise<void>, failure: string): Promise<boolean> {
    try {
      await call();
      return true;
    } catch (err) {
      this.deps.notify.toast("error", `${failure}：${errorText(err)}`, 4000);
      await this.deps.servers.load();
      return false;
    }
  }
}
