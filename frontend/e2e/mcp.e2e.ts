// Tools of an MCP server against the real program: a configuration pasted into the settings
// starts a real server and lists its tools; a question that names one of them makes the stand-in
// engine call it, the call waits for the user's leave, runs once allowed and the engine answers
// from its text; the steps are stored with the answers and shown again after a reload.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import type { MCPServer } from "../src/lib/mcp";
import { PLAIN_TEMPLATE, writeModel } from "./gguf";
import { callProgram, ProgramPage, screenshot } from "./program";

// The project's setup installs real MCP servers here for the program's own tests.
const SERVERS_DIR = fileURLToPath(new URL("../../tools/mcp-servers", import.meta.url));
const EVERYTHING_DIR = join(SERVERS_DIR, "node_modules", "@modelcontextprotocol", "server-everything");
const missing = existsSync(join(EVERYTHING_DIR, "package.json"))
  ? ""
  : `${EVERYTHING_DIR} is missing: install the MCP servers of tools/mcp-servers (npm ci there) to run these tests`;
if (missing) console.warn(`mcp.e2e.ts skipped: ${missing}`);

/** The server's script, as its package names it. */
function everythingScript(): string {
  const bin = JSON.parse(readFileSync(join(EVERYTHING_DIR, "package.json"), "utf8")).bin;
  return join(EVERYTHING_DIR, typeof bin === "string" ? bin : String(Object.values(bin ?? {})[0]));
}

// A template that mentions tools: the stand-in then offers tool calls and the program offers tools.
const TOOLS_TEMPLATE = "{%- if tools %}<|im_start|>system\n{{ tools }}<|im_end|>\n{%- endif %}" + PLAIN_TEMPLATE;
const MODEL_FILE = "Tool-Chat-Q4_K_M.gguf";
// The stand-in calls the offered tool whose name the question holds, with the question as its
// first required parameter (the echo's "message").
const QUESTION = "Please call everything__echo now";
const ECHOED = `Echo: ${QUESTION}`;

const session = new ProgramPage("mcp");
const { folder } = session;
let page: Page;
let script = "";

const shown = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "visible", timeout });
const textOf = (l: Locator) => l.first().textContent({ timeout: 500 }).then((t) => t ?? "", () => "");
const stateOf = (l: Locator) => l.first().getAttribute("data-state", { timeout: 500 }).catch(() => null);
const section = () => page.getByTestId("mcp-section");
const serverRow = () => section().locator('[data-testid="mcp-server"][data-name="everything"]');
const bubble = () => page.getByTestId("streaming-bubble");
const answers = () => page.locator('[data-testid="message"][data-role="assistant"]');

/**
 * The stand-in's faults without the answer file of the other tests: after a tool result it
 * answers "Based on the search results: <tool text>", which an answer file would replace.
 */
function writeFaults(pieceMs = 15) {
  writeFileSync(folder.faultsFile, `[*]\npiece-ms = ${pieceMs}\n`);
}

async function send(text: string) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-input").press("Enter");
}

/** The live step of the turn under way once it waits for leave, its arguments shown. */
async function waitingStep(): Promise<Locator> {
  const step = bubble().getByTestId("tool-step").last();
  await expect.poll(() => stateOf(step), { timeout: 30_000, interval: 100 }).toBe("confirm");
  return step;
}

const answerDone = () => bubble().waitFor({ state: "detached", timeout: 60_000 });

/** The stored step of the n-th answer (0-based), opened. */
async function storedStep(n: number): Promise<Locator> {
  const step = answers().nth(n).getByTestId("tool-step");
  await shown(step, 30_000);
  if ((await step.getByTestId("tool-step-toggle").getAttribute("aria-expanded")) !== "true") {
    await step.getByTestId("tool-step-toggle").click();
  }
  return step;
}

describe.skipIf(!!missing)("tools of an MCP server against the real program", () => {
  beforeAll(async () => {
    script = everythingScript();
    await folder.createWithoutModels("An answer.", { model_path: `models/${MODEL_FILE}` });
    writeModel(join(folder.dir, "models", MODEL_FILE), TOOLS_TEMPLATE);
    writeFaults();
    page = await session.open("");
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
  });

  it("shows the program's words on a malformed configuration beside the paste box", async () => {
    await page.getByRole("button", { name: "设置" }).click();
    await shown(section(), 30_000);
    const pasted = '{"mcpServers": {"broken": {"args": [1]';
    await section().getByTestId("mcp-import-input").fill(pasted);
    await section().getByTestId("mcp-import-button").click();
    await shown(section().getByTestId("mcp-import-error"));
    expect((await textOf(section().getByTestId("mcp-import-error"))).trim()).not.toBe("");
    // The text stays to be corrected, and nothing was added.
    expect(await section().getByTestId("mcp-import-input").inputValue()).toBe(pasted);
    expect((await callProgram<MCPServer[] | null>(page, "GetMCPServers")) ?? []).toEqual([]);
  });

  it("imports a pasted configuration: the server starts and lists its tools", async () => {
    const config = { mcpServers: { everything: { command: "node", args: [script] } } };
    await section().getByTestId("mcp-import-input").fill(JSON.stringify(config, null, 2));
    await section().getByTestId("mcp-import-button").click();
    await shown(serverRow(), 30_000);
    expect(await section().getByTestId("mcp-import-error").count()).toBe(0);
    expect(await section().getByTestId("mcp-import-input").inputValue()).toBe("");

    await expect.poll(() => stateOf(serverRow()), { timeout: 60_000, interval: 200 }).toMatch(/^(ready|failed)$/);
    expect(await stateOf(serverRow()), await textOf(serverRow().getByTestId("mcp-server-error"))).toBe("ready");
    expect(await serverRow().getByTestId("mcp-server-error").count()).toBe(0);
    const echo = serverRow().locator('[data-testid="mcp-tool"][data-name="echo"]');
    await shown(echo);
    expect(await echo.getByTestId("mcp-tool-enabled").isChecked()).toBe(true);
    expect(await echo.getByTestId("mcp-tool-always").isChecked()).toBe(false);
    expect(await serverRow().getByTestId("mcp-server-enabled").isChecked()).toBe(true);

    const [listed] = (await callProgram<MCPServer[]>(page, "GetMCPServers")) ?? [];
    expect(listed).toMatchObject({ name: "everything", transport: "stdio", command: "node", args: [script], state: "ready" });
    expect(listed.tools.map((t) => t.name)).toContain("echo");
  });

  it("exports the configuration in the same form", async () => {
    await section().getByTestId("mcp-export-button").click();
    const output = section().getByTestId("mcp-export-output");
    await shown(output);
    const exported = JSON.parse(await output.inputValue());
    expect(exported.mcpServers.everything).toMatchObject({ command: "node", args: [script] });
    await page.getByTestId("toast").first().click({ timeout: 2000 }).catch(() => {});
    await screenshot(page, "mcp-settings.png");
  });

  it("asks before the tool runs, runs it once allowed, and answers from its text", async () => {
    await page.getByTestId("back").click();
    writeFaults(150); // slow enough to see the step done while the answer streams
    await send(QUESTION);
    const step = await waitingStep();
    expect(await step.getAttribute("data-tool")).toBe("echo");
    expect(JSON.parse(await textOf(step.getByTestId("tool-step-arguments")))).toEqual({ message: QUESTION });
    for (const decision of ["once", "conversation", "always", "deny"]) await shown(step.getByTestId(`tool-confirm-${decision}`));
    await screenshot(page, "mcp-tool-confirm.png");

    await step.getByTestId("tool-confirm-once").click();
    await expect.poll(() => stateOf(step), { timeout: 30_000, interval: 50 }).toBe("done");
    expect(await step.getByTestId("tool-confirm-once").count()).toBe(0);
    await answerDone();
    writeFaults();

    const stored = await storedStep(0);
    expect(await stored.getAttribute("data-state")).toBe("done");
    expect(await textOf(stored.getByTestId("tool-step-result"))).toContain(ECHOED);
    expect(await textOf(answers().nth(0).getByTestId("answer"))).toContain(`Based on the search results: ${ECHOED}`);
    await screenshot(page, "mcp-tool-step.png");
  });

  it("tells the model of a denied call, which is stored as denied", async () => {
    await send(QUESTION);
    await (await waitingStep()).getByTestId("tool-confirm-deny").click();
    await answerDone();
    await expect.poll(() => answers().count(), { timeout: 15_000 }).toBe(2);
    expect(await (await storedStep(1)).getAttribute("data-state")).toBe("denied");
  });

  it("runs the tool without asking again in a conversation where it was allowed", async () => {
    await send(QUESTION);
    await (await waitingStep()).getByTestId("tool-confirm-conversation").click();
    await answerDone();
    // Asking again would leave this turn waiting, and the answer would never come.
    await send(QUESTION);
    await answerDone();
    await expect.poll(() => answers().count(), { timeout: 15_000 }).toBe(4);
    for (const n of [2, 3]) expect(await (await storedStep(n)).getAttribute("data-state")).toBe("done");
  });

  it("shows the stored steps again after a reload", async () => {
    await page.reload();
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
    await expect.poll(() => answers().count(), { timeout: 30_000 }).toBe(4);
    const first = await storedStep(0);
    expect([await first.getAttribute("data-tool"), await first.getAttribute("data-state")]).toEqual(["echo", "done"]);
    expect(await textOf(first.getByTestId("tool-step-result"))).toContain(ECHOED);
    expect(await (await storedStep(1)).getAttribute("data-state")).toBe("denied");
    await first.scrollIntoViewIfNeeded();
    await screenshot(page, "mcp-tool-step-stored.png");
  });

  it("ends a call waiting for leave when the answer is stopped", async () => {
    // A new conversation: the leave given to the last one does not carry over.
    await page.getByTestId("new-conversation").click();
    await send(QUESTION);
    await waitingStep();
    await page.getByTestId("stop").click();
    await answerDone();
    await shown(page.getByTestId("send"));
    // The page gives up on a stopped answer after a while by itself; that the program ended the
    // call shows in the next question, which it takes and asks about again.
    await send(QUESTION);
    await (await waitingStep()).getByTestId("tool-confirm-deny").click();
    await answerDone();
  });
});
