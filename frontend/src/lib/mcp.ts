// Tools of MCP servers as the program describes them: the servers it runs with their tools, and
// the steps of an answer that called one. A step comes live in the chat stream, sent again at
// every change, and is stored with the answer as JSON text; older answers have none.
// The chat loads this with the first screen; what only the views write is in mcp_view.ts.
import { isRecord, number, storedList, text } from "./stored_json";

export type MCPTransport = "stdio" | "http";
export type MCPServerState = "stopped" | "starting" | "ready" | "failed";

export interface MCPTool {
  name: string;
  title: string;
  description: string;
  enabled: boolean;
  /** Runs without asking the user first. */
  always_allowed: boolean;
}

/** Secrets never come back: only the names of the environment variables and headers. */
export interface MCPServer {
  name: string;
  transport: MCPTransport;
  command: string;
  args: string[];
  cwd: string;
  env_names: string[];
  url: string;
  header_names: string[];
  enabled: boolean;
  start_on_launch: boolean;
  state: MCPServerState;
  /** Why it failed, "" otherwise. */
  error: string;
  /** As the server lists them once ready. */
  tools: MCPTool[];
}

/** What SaveMCPServer takes; an env or header value left "" keeps the stored one of that name. */
export interface MCPServerInput {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  cwd: string;
  url: string;
  headers: Record<string, string>;
  enabled: boolean;
  start_on_launch: boolean;
}

export type ToolStepState = "confirm" | "running" | "done" | "error" | "denied";
export type ToolDecision = "once" | "conversation" | "always" | "deny";

export interface ToolImage {
  mime_type: string;
  /** base64 */
  data: string;
}

export interface ToolStep {
  id: string;
  server: string;
  tool: string;
  /** The JSON the model wrote (an object), or its raw text when it was not JSON. */
  arguments: unknown;
  state: ToolStepState;
  /** What the model is told; for "error", the reason. */
  result: string;
  images: ToolImage[];
  /** RFC 3339 */
  started_at: string;
  duration_ms: number;
}

const STEP_STATES: readonly string[] = ["confirm", "running", "done", "error", "denied"] satisfies ToolStepState[];


/** One step as the program sent it, or null when it is no step (no id, an unknown state). */
export function toolStepOf(value: unknown): ToolStep | null {
  if (!isRecord(value) || !text(value.id) || !STEP_STATES.includes(text(value.state))) return null;
  const images = Array.isArray(value.images) ? value.images.filter(isRecord) : [];
  return {
    id: text(value.id),
    server: text(value.server),
    tool: text(value.tool),
    arguments: value.arguments ?? null,
    state: value.state as ToolStepState,
    result: text(value.result),
    images: images
      .map((image) => ({ mime_type: text(image.mime_type), data: text(image.data) }))
      .filter((image) => image.data),
    started_at: text(value.started_at),
    duration_ms: number(value.duration_ms),
  };
}

/** The stored steps of an answer; damaged or absent text reads as none. */
export function parseToolSteps(json: string | undefined | null): ToolStep[] {
  return storedList(json).map(toolStepOf).filter((step): step is ToolStep => step !== null);
}

/** The steps with `step` in place of the one of its id, or after them when it is new. */
export function withStep(steps: readonly ToolStep[], step: ToolStep): ToolStep[] {
  const at = steps.findIndex((s) => s.id === step.id);
  return at < 0 ? [...steps, step] : steps.map((s, i) => (i === at ? step : s));
}

/** Waiting for the user or running: the turn goes on without a word from the engine. */
export function isPending(step: ToolStep): boolean {
  return step.state === "confirm" || step.state === "running";
}
