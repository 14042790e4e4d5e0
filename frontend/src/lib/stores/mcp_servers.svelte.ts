// The MCP servers the program runs, with their state and tools, followed through mcp:servers
// events. Each event holds the whole list, so one that comes while the list is being read is
// newer than the read's answer, which is then dropped.
import type { Api } from "../api";
import type { Bridge } from "../bridge";
import type { MCPServer } from "../mcp";
import { serversOf } from "../mcp_view";
import { errorText } from "./settings.svelte";

export class McpServersStore {
  items = $state<MCPServer[]>([]);
  /** The list was read or sent once. */
  loaded = $state(false);
  /** Why the list could not be read, until it is read or sent. */
  error = $state("");

  /** Grows at every event, so a read knows whether one came while it ran. */
  private events = 0;

  constructor(
    private api: Pick<Api, "GetMCPServers">,
    private bridge: Pick<Bridge, "on">,
  ) {}

  /** Follows the events and reads the list; returns what stops following them. */
  start(): () => void {
    const off = this.bridge.on("mcp:servers", (payload) => {
      this.events++;
      this.take(serversOf(payload));
    });
    void this.load();
    return off;
  }

  async load() {
    const seen = this.events;
    try {
      const listed = serversOf(await this.api.GetMCPServers());
      if (this.events === seen) this.take(listed);
    } catch (err) {
      if (this.events === seen) this.error = `读取 MCP 服务失败：${errorText(err)}`;
    }
  }

  byName(name: string): MCPServer | undefined {
    return this.items.find((s) => s.name === name);
  }

  private take(list: MCPServer[]) {
    this.items = list;
    this.loaded = true;
    this.error = "";
  }
}
