// How the views write MCP servers and tool steps: state labels, the answers to a call waiting
// for leave, a step's arguments, time and images, and the names tools are offered to the model by.
// Apart from lib/mcp.ts so that only the chunks loaded on use carry it.
import { isRecord, text } from "./stored_json";
import { type MCPServer, type MCPServerState, type ToolDecision, type ToolImage, type ToolStepState } from "./mcp";

export const SERVER_STATE_LABELS: Record<MCPServerState, string> = {
  stopped: "已停止",
  starting: "启动中",
  ready: "就绪",
  failed: "失败",
};

export const STEP_STATE_LABELS: Record<ToolStepState, string> = {
  confirm: "等待确认",
  running: "运行中",
  done: "已完成",
  error: "出错",
  denied: "已拒绝",
};

/** The answers to a call waiting for leave, in the order the buttons show them. */
export const TOOL_DECISIONS: { decision: ToolDecision; label: string }[] = [
  { decision: "once", label: "允许一次" },
  { decision: "conversation", label: "本次对话允许" },
  { decision: "always", label: "始终允许此工具" },
  { decision: "deny", label: "拒绝" },
];

const SERVER_STATES = new Set<string>(Object.keys(SERVER_STATE_LABELS));
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

/** The arguments as the user reads them: JSON indented, a text the model wrote as it is. */
export function argumentsText(args: unknown): string {
  if (typeof args === "string") return args;
  if (args === null || args === undefined) return "";
  return JSON.stringify(args, null, 2);
}

/** "350 毫秒", "1.2 秒", "2 分 5 秒". */
export function stepDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return "";
  if (ms < 1000) return `${Math.round(ms)} 毫秒`;
  const seconds = ms / 1000;
  if (seconds < 60) return `${Number(seconds.toFixed(1))} 秒`;
  const minutes = Math.floor(seconds / 60);
  const rest = Math.round(seconds - minutes * 60);
  return rest ? `${minutes} 分 ${rest} 秒` : `${minutes} 分`;
}

/**
 * An image a tool returned, as an img takes it; "" for anything but a base64 image, so a tool
 * cannot have the page load another kind of document.
 */
export function imageSource(image: ToolImage): string {
  if (!/^image\/[\w.+-]+$/i.test(image.mime_type)) return "";
  const data = image.data.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(data)) return "";
  return `data:${image.mime_type};base64,${data}`;
}

/** The name the model is offered a tool by: "<server>__<tool>", outside [A-Za-z0-9_-] "_", 64 at most. */
export function offeredToolName(server: string, tool: string): string {
  return `${server}__${tool}`.replace(/[^A-Za-z0-9_-]/g, "_").slice(0, 64);
}

/** A server as listed, with lists the program may leave out read as empty; null without a name. */
export function serverOf(value: unknown): MCPServer | null {
  if (!isRecord(value) || !text(value.name)) return null;
  const tools = Array.isArray(value.tools) ? value.tools.filter(isRecord) : [];
  return {
    name: text(value.name),
    transport: value.transport === "http" ? "http" : "stdio",
    command: text(value.command),
    args: texts(value.args),
    cwd: text(value.cwd),
    env_names: texts(value.env_names),
    url: text(value.url),
    header_names: texts(value.header_names),
    enabled: value.enabled === true,
    start_on_launch: value.start_on_launch === true,
    state: SERVER_STATES.has(text(value.state)) ? (value.state as MCPServerState) : "stopped",
    error: text(value.error),
    tools: tools
      .filter((tool) => text(tool.name))
      .map((tool) => ({
        name: text(tool.name),
        title: text(tool.title),
        description: text(tool.description),
        enabled: tool.enabled === true,
        always_allowed: tool.always_allowed === true,
      })),
  };
}

export function serversOf(value: unknown): MCPServer[] {
  return Array.isArray(value) ? value.map(serverOf).filter((s): s is MCPServer => s !== null) : [];
}
