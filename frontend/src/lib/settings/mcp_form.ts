// The add/edit form of an MCP server: lists typed one item a line, read into what SaveMCPServer
// takes. Stored secrets never come back, so editing shows their names with empty values, and an
// empty value keeps the stored one; a line removed removes its variable or header.
import type { MCPServer, MCPServerInput, MCPTransport } from "../mcp";

export interface McpForm {
  name: string;
  transport: MCPTransport;
  command: string;
  /** One argument a line. */
  args: string;
  /** NAME=value lines. */
  env: string;
  cwd: string;
  url: string;
  /** Name: value lines. */
  headers: string;
  enabled: boolean;
  start_on_launch: boolean;
}

export function emptyForm(): McpForm {
  return {
    name: "",
    transport: "stdio",
    command: "",
    args: "",
    env: "",
    cwd: "",
    url: "",
    headers: "",
    enabled: true,
    start_on_launch: true,
  };
}

export function formOf(server: MCPServer): McpForm {
  return {
    name: server.name,
    transport: server.transport,
    command: server.command,
    args: server.args.join("\n"),
    env: server.env_names.map((name) => `${name}=`).join("\n"),
    cwd: server.cwd,
    url: server.url,
    headers: server.header_names.map((name) => `${name}: `).join("\n"),
    enabled: server.enabled,
    start_on_launch: server.start_on_launch,
  };
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const HEADER_NAME = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

/** The filled lines, numbered as the user sees them; a line starting with # is a note. */
function lines(text: string): { line: string; n: number }[] {
  return text
    .split(/\r?\n/)
    .map((line, i) => ({ line: line.trim(), n: i + 1 }))
    .filter(({ line }) => line && !line.startsWith("#"));
}

type Pairs = { pairs: Record<string, string> } | { error: string };

/** "NAME=value" or "Name: value" lines; a line without the separator is a name with an empty value. */
function pairsOf(text: string, separator: string, valid: RegExp, what: string): Pairs {
  const pairs: Record<string, string> = {};
  for (const { line, n } of lines(text)) {
    const at = line.indexOf(separator);
    const name = (at < 0 ? line : line.slice(0, at)).trim();
    const value = at < 0 ? "" : line.slice(at + separator.length).trim();
    if (!valid.test(name)) return { error: `第 ${n} 行的${what}名无效：${name || line}` };
    if (Object.hasOwn(pairs, name)) return { error: `${what} ${name} 写了不止一次` };
    pairs[name] = value;
  }
  return { pairs };
}

export const parseEnv = (text: string) => pairsOf(text, "=", ENV_NAME, "环境变量");
export const parseHeaders = (text: string) => pairsOf(text, ":", HEADER_NAME, "请求头");
export const parseArgs = (text: string) => lines(text).map(({ line }) => line);

export type FormResult = { server: MCPServerInput } | { error: string };

/**
 * What SaveMCPServer takes from the form, or what is wrong with it. `editing` is the name of the
 * server edited ("" for a new one); a new server may not take the name of another in `names`.
 */
export function serverInput(form: McpForm, editing: string, names: readonly string[]): FormResult {
  const name = editing || form.name.trim();
  if (!name) return { error: "请填写服务名称" };
  if (!editing && names.includes(name)) return { error: `已有名为 ${name} 的服务` };
  const common = { name, enabled: form.enabled, start_on_launch: form.start_on_launch };
  if (form.transport === "stdio") {
    const command = form.command.trim();
    if (!command) return { error: "请填写启动命令" };
    const env = parseEnv(form.env);
    if ("error" in env) return env;
    return {
      server: { ...common, command, args: parseArgs(form.args), env: env.pairs, cwd: form.cwd.trim(), url: "", headers: {} },
    };
  }
  const url = form.url.trim();
  if (!/^https?:\/\/[^\s/]+/i.test(url)) return { error: "地址需以 http:// 或 https:// 开头" };
  const headers = parseHeaders(form.headers);
  if ("error" in headers) return headers;
  return { server: { ...common, command: "", args: [], env: {}, cwd: "", url, headers: headers.pairs } };
}
