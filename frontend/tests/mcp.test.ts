import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseToolSteps, type MCPServer, type MCPServerInput, type ToolStep } from "../src/lib/mcp";
import { argumentsText, imageSource, offeredToolName, serversOf, stepDuration } from "../src/lib/mcp_view";
import { emptyForm, formOf, serverInput, type McpForm } from "../src/lib/settings/mcp_form";
import { McpSettings } from "../src/lib/settings/mcp_settings.svelte";
import { ChatStore, SILENCE_TIMEOUT_MS } from "../src/lib/stores/chat.svelte";
import { McpServersStore } from "../src/lib/stores/mcp_servers.svelte";
import { fakeBridge, recordingNotifier, settle, type Handler } from "./fakes";

function step(change: Partial<ToolStep> = {}): ToolStep {
  return {
    id: "call-1",
    server: "everything",
    tool: "echo",
    arguments: { message: "hi" },
    state: "done",
    result: "Echo: hi",
    images: [],
    started_at: "2026-01-01T12:00:00Z",
    duration_ms: 120,
    ...change,
  };
}

function server(change: Partial<MCPServer> = {}): MCPServer {
  return {
    name: "everything",
    transport: "stdio",
    command: "node",
    args: ["index.js"],
    cwd: "",
    env_names: [],
    url: "",
    header_names: [],
    enabled: true,
    start_on_launch: true,
    state: "ready",
    error: "",
    tools: [{ name: "echo", title: "", description: "Echoes back", enabled: true, always_allowed: false }],
    ...change,
  };
}

describe("tool steps as stored and sent", () => {
  it.each<[string, string | undefined, ToolStep[]]>([
    ["an older answer without steps", undefined, []],
    ["an empty text", "", []],
    ["damaged text", '[{"id": "call-1"', []],
    ["a text that is no list", JSON.stringify(step()), []],
    ["a stored step", JSON.stringify([step()]), [step()]],
  ])("reads %s", (_, stored, steps) => {
    expect(parseToolSteps(stored)).toEqual(steps);
  });

  it("keeps the steps it can read among damaged ones, with missing members read as empty", () => {
    const stored = JSON.stringify([
      null,
      "text",
      { state: "done" }, // no id
      { id: "odd", state: "thinking" },
      { id: "raw", state: "error", arguments: "{not json", images: [{ mime_type: "image/png" }, 7, { mime_type: "image/png", data: "AAAA" }] },
      step({ id: "ok" }),
    ]);
    expect(parseToolSteps(stored)).toEqual([
      {
        id: "raw",
        server: "",
        tool: "",
        arguments: "{not json",
        state: "error",
        result: "",
        images: [{ mime_type: "image/png", data: "AAAA" }],
        started_at: "",
        duration_ms: 0,
      },
      step({ id: "ok" }),
    ]);
  });

  it.each<[string, string, string]>([
    ["the model's JSON, indented", argumentsText({ path: "/tmp", depth: 2 }), '{\n  "path": "/tmp",\n  "depth": 2\n}'],
    ["a text that was no JSON, as written", argumentsText("{oops"), "{oops"],
    ["no arguments", argumentsText(null), ""],
    ["milliseconds", stepDuration(350.4), "350 毫秒"],
    ["seconds", stepDuration(1234), "1.2 秒"],
    ["whole seconds", stepDuration(2000), "2 秒"],
    ["minutes and seconds", stepDuration(125_000), "2 分 5 秒"],
    ["a whole minute", stepDuration(60_000), "1 分"],
    ["an image", imageSource({ mime_type: "image/png", data: "iVBO\nRw0=" }), "data:image/png;base64,iVBORw0="],
    ["another kind of document, not at all", imageSource({ mime_type: "text/html", data: "PGI+" }), ""],
    ["data that is no base64, not at all", imageSource({ mime_type: "image/svg+xml", data: "<svg onload=x>" }), ""],
    ["a plain offered name", offeredToolName("everything", "echo"), "everything__echo"],
    ["other characters as _", offeredToolName("my files", "read.file/v2"), "my_files__read_file_v2"],
    ["a long name cut to 64", offeredToolName("s".repeat(40), "t".repeat(40)), `${"s".repeat(40)}__${"t".repeat(22)}`],
  ])("writes %s", (_, written, expected) => {
    expect(written).toBe(expected);
  });

  it("reads a servers list with the lists the program left out as empty, and drops entries without a name", () => {
    const listed = serversOf([
      { name: "web", transport: "http", url: "https://x/mcp", header_names: null, tools: null, state: "starting", enabled: true },
      { transport: "stdio" },
      { name: "odd", state: "exploded", tools: [{ name: "t", enabled: true }, { title: "no name" }] },
    ]);
    expect(listed.map((s) => [s.name, s.transport, s.state, s.header_names, s.tools.map((t) => t.name)])).toEqual([
      ["web", "http", "starting", [], []],
      ["odd", "stdio", "stopped", [], ["t"]],
    ]);
    expect(serversOf(null)).toEqual([]);
  });
});

describe("tool steps in the chat", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function answering(handlers: Record<string, Handler> = {}) {
    const fake = fakeBridge({ GetConversations: () => [{ id: "c1", title: "c1", created_at: "", updated_at: "" }], ...handlers });
    const chat = new ChatStore(fake.api, { thinkingEnabled: false });
    await chat.loadConversations();
    await chat.send("use everything__echo", "off");
    const ev = (type: string, content: unknown) => chat.onStream({ type, content, conversation_id: "c1" });
    return { fake, chat, ev };
  }

  it("shows each step where it first came, as last sent, and ignores what is no step", async () => {
    const { chat, ev } = await answering();
    await ev("tool_step", step({ id: "a", state: "confirm", result: "" }));
    await ev("tool_step", step({ id: "b", state: "running", result: "" }));
    await ev("tool_step", { id: "c" });
    await ev("tool_step", step({ id: "a", state: "done" }));
    expect(chat.shownStream.toolSteps.map((s) => [s.id, s.state])).toEqual([
      ["a", "done"],
      ["b", "running"],
    ]);
  });

  it("waits for the user's answer and a running tool without a time-out, and times out silence after the step", async () => {
    const { chat, ev } = await answering();
    await ev("tool_step", step({ state: "confirm", result: "" }));
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS * 3);
    await ev("tool_step", step({ state: "running", result: "" }));
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS * 3);
    expect(chat.shownStream.generating).toBe(true);

    await ev("tool_step", step({ state: "done" }));
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(chat.shownStream.generating).toBe(false);
    expect(chat.lastError).toBe("生成超时，请重试");
  });

  it("sends the user's answer by the step's id, and shows the program's refusal", async () => {
    const { chat, fake } = await answering({
      ConfirmToolCall: (id: string) => {
        if (id === "gone") throw new Error("没有等待确认的工具调用");
      },
    });
    expect(await chat.confirmToolCall("call-1", "conversation")).toBe(true);
    expect(await chat.confirmToolCall("gone", "deny")).toBe(false);
    expect(fake.callsOf("ConfirmToolCall")).toEqual([
      ["call-1", "conversation"],
      ["gone", "deny"],
    ]);
    expect(chat.lastError).toBe("工具调用确认失败：没有等待确认的工具调用");
  });
});

describe("the servers list", () => {
  it("reads the list, follows the events' whole lists, and stops following", async () => {
    const fake = fakeBridge({ GetMCPServers: () => [server({ state: "starting" })] });
    const store = new McpServersStore(fake.api, fake.bridge);
    const stop = store.start();
    await settle();
    expect(store.items.map((s) => s.state)).toEqual(["starting"]);
    fake.emit("mcp:servers", [server(), server({ name: "web", transport: "http" })]);
    expect(store.items.map((s) => `${s.name}:${s.state}`)).toEqual(["everything:ready", "web:ready"]);
    stop();
    expect(fake.listenerCount()).toBe(0);
  });

  it("keeps an event that came while the list was read over the older answer", async () => {
    let answer: (list: MCPServer[]) => void = () => {};
    const fake = fakeBridge({ GetMCPServers: () => new Promise((resolve) => (answer = resolve)) });
    const store = new McpServersStore(fake.api, fake.bridge);
    store.start();
    fake.emit("mcp:servers", [server({ state: "failed", error: "spawn node ENOENT" })]);
    answer([server({ state: "starting" })]);
    await settle();
    expect(store.items.map((s) => [s.state, s.error])).toEqual([["failed", "spawn node ENOENT"]]);
  });

  it("says why the list could not be read, until it is sent", async () => {
    const fake = fakeBridge({
      GetMCPServers: () => {
        throw new Error("no such method");
      },
    });
    const store = new McpServersStore(fake.api, fake.bridge);
    store.start();
    await settle();
    expect([store.loaded, store.error]).toEqual([false, "读取 MCP 服务失败：no such method"]);
    fake.emit("mcp:servers", []);
    expect([store.loaded, store.error]).toEqual([true, ""]);
  });
});

describe("the server form", () => {
  const stdio = (change: Partial<McpForm>): McpForm => ({ ...emptyForm(), name: "files", command: "npx", ...change });
  const http = (change: Partial<McpForm>): McpForm => ({ ...emptyForm(), name: "web", transport: "http", url: "https://x.test/mcp", ...change });
  const saved = (form: McpForm, editing = "", names: string[] = ["taken"]) => {
    const result = serverInput(form, editing, names);
    return "error" in result ? result.error : result.server;
  };
  const input = (change: Partial<MCPServerInput>): MCPServerInput => ({
    name: "files",
    command: "npx",
    args: [],
    env: {},
    cwd: "",
    url: "",
    headers: {},
    enabled: true,
    start_on_launch: true,
    ...change,
  });

  it.each<[string, McpForm, string | MCPServerInput]>([
    [
      "a command with one argument a line and NAME=value lines",
      stdio({ args: "-y\r\n  @scope/server  \n\n/data dir", env: "TOKEN=a=b\n# a note\nEMPTY\n DEBUG = 1 ", cwd: " /srv " }),
      input({ args: ["-y", "@scope/server", "/data dir"], env: { TOKEN: "a=b", EMPTY: "", DEBUG: "1" }, cwd: "/srv" }),
    ],
    [
      "an address with Name: value lines, leaving the command side empty",
      http({ command: "left over", args: "x", env: "A=1", headers: "Authorization: Bearer a:b\nX-Key" }),
      input({ name: "web", command: "", url: "https://x.test/mcp", headers: { Authorization: "Bearer a:b", "X-Key": "" } }),
    ],
    ["no name", stdio({ name: "  " }), "请填写服务名称"],
    ["the name of another server", stdio({ name: "taken" }), "已有名为 taken 的服务"],
    ["no command", stdio({ command: " " }), "请填写启动命令"],
    ["an address that is no web address", http({ url: "ftp://x" }), "地址需以 http:// 或 https:// 开头"],
    ["a variable without a name", stdio({ env: "A=1\n=2" }), "第 2 行的环境变量名无效：=2"],
    ["a variable name with a space", stdio({ env: "MY VAR=1" }), "第 1 行的环境变量名无效：MY VAR"],
    ["a variable written twice", stdio({ env: "A=1\nA=2" }), "环境变量 A 写了不止一次"],
    ["a header name with a space", http({ headers: "X Key: 1" }), "第 1 行的请求头名无效：X Key"],
  ])("takes %s", (_, form, expected) => {
    expect(saved(form)).toEqual(expected);
  });

  it("edits a server under its own name, its stored secrets named with empty values that keep them", () => {
    const stored = server({ name: "taken", env_names: ["API_KEY"], args: ["-y", "pkg"] });
    const form = formOf(stored);
    expect([form.args, form.env]).toEqual(["-y\npkg", "API_KEY="]);
    form.name = "renamed";
    expect(saved(form, "taken")).toEqual(input({ name: "taken", command: "node", args: ["-y", "pkg"], env: { API_KEY: "" } }));

    const remote = formOf(server({ transport: "http", command: "", args: [], url: "https://x.test", header_names: ["Authorization"] }));
    expect(remote.headers).toBe("Authorization: ");
    expect(saved(remote, "everything")).toMatchObject({ headers: { Authorization: "" } });
  });
});

describe("the settings page's MCP servers", () => {
  function setup(handlers: Record<string, Handler> = {}, copied = true) {
    const fake = fakeBridge({ GetMCPServers: () => [server(), server({ name: "taken" })], ...handlers });
    const notes = recordingNotifier();
    const servers = new McpServersStore(fake.api, fake.bridge);
    const copies: string[] = [];
    const mcp = new McpSettings({
      api: fake.api,
      servers,
      notify: notes.notifier,
      copy: async (text) => (copies.push(text), copied),
    });
    mcp.open();
    return { fake, notes, servers, mcp, copies };
  }
  const refuse = (message: string) => () => {
    throw new Error(message);
  };

  it("imports a pasted configuration and names what it added; a refusal is shown beside the text, which stays", async () => {
    const { mcp, fake, notes } = setup({
      ImportMCPServers: (json: string) => {
        if (!json.startsWith('{"mcpServers"')) throw new Error('缺少 "mcpServers"');
        return ["a", "b"];
      },
    });
    mcp.importText = '  {"servers": {}}  ';
    await mcp.importJson();
    expect([mcp.importError, mcp.importText]).toEqual(['缺少 "mcpServers"', '  {"servers": {}}  ']);

    mcp.importText = '{"mcpServers": {"a": {"command": "x"}}}\n';
    await mcp.importJson();
    expect(fake.callsOf("ImportMCPServers").at(-1)).toEqual(['{"mcpServers": {"a": {"command": "x"}}}']);
    expect([mcp.importError, mcp.importText]).toEqual(["", ""]);
    expect(notes.toasts.at(-1)).toMatchObject({ kind: "success", text: "已导入 2 个服务：a、b" });

    await mcp.importJson();
    expect(fake.callsOf("ImportMCPServers")).toHaveLength(2);
  });

  it.each<[string, boolean, string]>([
    ["copies the export and shows it", true, "success"],
    ["shows the export when the clipboard refuses it", false, "warning"],
  ])("%s", async (_, copied, kind) => {
    const exported = '{"mcpServers": {"a": {"command": "x", "env": {"K": "***"}}}}';
    const { mcp, copies, notes } = setup({ ExportMCPServers: () => exported }, copied);
    await mcp.exportJson();
    expect([mcp.exportText, copies]).toEqual([exported, [exported]]);
    expect(notes.toasts.at(-1)?.kind).toBe(kind);
  });

  it("saves a new server from the form, and keeps the form open with the reason when it cannot", async () => {
    const { mcp, fake, notes } = setup({ SaveMCPServer: (s: MCPServerInput) => (s.name === "bad" ? refuse("磁盘已满")() : undefined) });
    await settle();
    mcp.startAdd();
    mcp.form!.name = "taken";
    mcp.form!.command = "node";
    await mcp.saveForm();
    expect([mcp.formError, fake.callsOf("SaveMCPServer")]).toEqual(["已有名为 taken 的服务", []]);

    mcp.form!.name = "bad";
    await mcp.saveForm();
    expect(mcp.formError).toBe("保存失败：磁盘已满");
    expect(mcp.form).not.toBeNull();

    mcp.form!.name = "new";
    await mcp.saveForm();
    expect(fake.callsOf("SaveMCPServer").at(-1)).toEqual([input({ name: "new", command: "node" })]);
    expect([mcp.form, mcp.formError]).toEqual([null, ""]);
    expect(notes.toasts.at(-1)).toMatchObject({ kind: "success", text: "已保存 new" });

    function input(change: Partial<MCPServerInput>): MCPServerInput {
      return { name: "", command: "", args: [], env: {}, cwd: "", url: "", headers: {}, enabled: true, start_on_launch: true, ...change };
    }
  });

  it("sends each switch and button by the server's and tool's names", async () => {
    const { mcp, fake } = setup();
    await mcp.setEnabled("everything", false);
    await mcp.restart("everything");
    await mcp.setToolEnabled("everything", "echo", false);
    await mcp.setToolAlwaysAllowed("everything", "echo", true);
    await mcp.remove("taken");
    expect(fake.calls.filter(([m]) => m !== "GetMCPServers")).toEqual([
      ["SetMCPServerEnabled", ["everything", false]],
      ["RestartMCPServer", ["everything"]],
      ["SetMCPToolEnabled", ["everything", "echo", false]],
      ["SetMCPToolAlwaysAllowed", ["everything", "echo", true]],
      ["RemoveMCPServer", ["taken"]],
    ]);
  });

  it("tells a refused change and reads the list again, so the switches show what is stored", async () => {
    const { mcp, fake, notes } = setup({ SetMCPToolEnabled: refuse("服务未就绪") });
    await settle();
    const reads = fake.callsOf("GetMCPServers").length;
    await mcp.setToolEnabled("everything", "echo", false);
    expect(notes.toasts.at(-1)).toMatchObject({ kind: "error", text: "保存失败：服务未就绪" });
    expect(fake.callsOf("GetMCPServers")).toHaveLength(reads + 1);
  });

  it("closes the form of a server removed, and only then", async () => {
    const { mcp, servers } = setup({ RemoveMCPServer: (name: string) => (name === "taken" ? refuse("busy")() : undefined) });
    await settle();
    mcp.startEdit(servers.items[1]);
    await mcp.remove("taken");
    expect(mcp.editing).toBe("taken");
    await mcp.remove("everything");
    expect(mcp.editing).toBe("taken");
    mcp.startEdit(servers.items[0]);
    await mcp.remove("everything");
    expect(mcp.form).toBeNull();
  });
});
