// The real program in a temporary application folder with the stand-in engine, without a
// window, and headless Chromium on the address it prints.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach } from "vitest";
import { PLAIN_TEMPLATE, THINKING_TEMPLATE, writeModel, writeProjector } from "./gguf";

export const BINARY = process.env.QUENLO_BINARY ?? "";
export const STAND_IN = process.env.QUENLO_STAND_IN ?? "";
export const OUT_DIR = process.env.QUENLO_E2E_OUT ?? join(tmpdir(), "quenlo-e2e-out");
const CHROMIUM = process.env.QUENLO_CHROMIUM ?? "/usr/bin/chromium";

// Model names as the program derives them from the file names below.
export const DEFAULT_MODEL = "Tiny-Chat";
export const SECOND_MODEL = "Second-Model";
export const OOM_MODEL = "Huge-Model";

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export class AppFolder {
  readonly dir = mkdtempSync(join(tmpdir(), "quenlo-e2e-"));
  readonly faultsFile = join(this.dir, "faults.ini");
  readonly exportDir = join(this.dir, "exports");
  readonly answerFile = join(this.dir, "answer.md");

  async create(answer: string) {
    mkdirSync(join(this.dir, "runtime"), { recursive: true });
    symlinkSync(STAND_IN, join(this.dir, "runtime", "llama-server"));
    // The only projector of the folder goes with every model, so images can be attached.
    writeModel(join(this.dir, "models", `${DEFAULT_MODEL}-Q4_K_M.gguf`), THINKING_TEMPLATE);
    writeProjector(join(this.dir, "models", `mmproj-${DEFAULT_MODEL}-F16.gguf`));
    writeModel(join(this.dir, "models", `${SECOND_MODEL}-Q8_0.gguf`), PLAIN_TEMPLATE);
    writeModel(join(this.dir, "models", `${OOM_MODEL}-Q4_K_M.gguf`), PLAIN_TEMPLATE);
    await this.writeCommon(answer, {
      llama_server_path: "runtime/llama-server",
      model_path: `models/${DEFAULT_MODEL}-Q4_K_M.gguf`,
    });
  }

  /** The engine in runtime/ and an empty models folder: the program starts and asks for a model. */
  async createWithoutModels(answer: string, config: Record<string, unknown> = {}) {
    mkdirSync(join(this.dir, "runtime"), { recursive: true });
    symlinkSync(STAND_IN, join(this.dir, "runtime", "llama-server"));
    mkdirSync(join(this.dir, "models"), { recursive: true });
    await this.writeCommon(answer, { llama_server_path: "runtime/llama-server", ...config });
  }

  /** A folder as on a fresh machine: no engine in runtime/, no models, and neither named in config.json. */
  async createBare(answer: string) {
    await this.writeCommon(answer, {});
  }

  private async writeCommon(answer: string, config: Record<string, unknown>) {
    mkdirSync(this.exportDir);
    writeFileSync(this.answerFile, answer);
    this.writeFaults();
    const port = await freePort();
    writeFileSync(
      join(this.dir, "config.json"),
      JSON.stringify({
        ...config,
        port,
        api_base: `http://127.0.0.1:${port}`,
        reasoning: "auto",
        // The stand-in's model writes its reasoning apart, so the program controls it, and the
        // stand-in then thinks at length (for the stop-thinking tests): a budget keeps turns short.
        reasoning_budget: 24,
        sleep_idle_seconds: 0,
      }),
    );
  }

  /** Faults of the stand-in, read again at every request; pieceMs slows answers down. */
  writeFaults(pieceMs = 15) {
    writeFileSync(
      this.faultsFile,
      `[*]\nanswer-file = ${this.answerFile}\npiece-ms = ${pieceMs}\n\n[${OOM_MODEL}]\noom = gpu\n`,
    );
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Program {
  private child: ChildProcess | null = null;
  output = "";
  url = "";

  /** `extraEnv` overrides the test's environment; a member set to undefined is left out. */
  async start(folder: AppFolder, extraEnv: NodeJS.ProcessEnv = {}) {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      QUENLO_APP_DIR: folder.dir,
      QUENLO_UI: "browser",
      STAND_IN_FAULTS: folder.faultsFile,
      // The headless program's file dialogs answer this path instead of asking.
      QUENLO_DIALOG_ANSWER: join(folder.exportDir, "conversation.md"),
      ...extraEnv,
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.child = spawn(BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const onData = (chunk: Buffer) => (this.output += chunk.toString());
    this.child.stdout!.on("data", onData);
    this.child.stderr!.on("data", onData);
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      const match = this.output.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (match) {
        this.url = match[1];
        return;
      }
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`the program printed no address:\n${this.output}`);
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
    await exited;
    clearTimeout(timer);
  }
}

export async function openBrowser(profileDir: string): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** One of the program's page methods called as the page calls it; its result, or throws its error. */
export async function callProgram<T>(page: Page, method: string, ...args: unknown[]): Promise<T> {
  const answer = await page.evaluate(
    async ([method, args]) => {
      const response = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ method, args }),
      });
      return (await response.json()) as { result?: unknown; error?: string };
    },
    [method, args] as const,
  );
  if (answer.error) throw new Error(`${method}: ${answer.error}`);
  return answer.result as T;
}

export async function screenshot(page: Page, name: string) {
  mkdirSync(OUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUT_DIR, name) });
}

/**
 * One test file's program and page: the program started in its own folder, headless Chromium on
 * the address it printed, a picture of the page after every failed step, and everything stopped
 * and removed after the file's tests.
 */
export class ProgramPage {
  readonly folder = new AppFolder();
  readonly program = new Program();
  private readonly profile = mkdtempSync(join(tmpdir(), "quenlo-e2e-profile-"));
  private browser: BrowserContext | null = null;
  page!: Page;

  constructor(name: string) {
    afterEach(async (context) => {
      if (context.task.result?.state !== "fail" || !this.browser) return;
      await screenshot(this.page, `failed-${name}-${context.task.name.replace(/[^a-z0-9]+/gi, "-").slice(0, 50)}.png`);
    });
    afterAll(async () => {
      await this.browser?.close();
      await this.program.stop();
      this.folder.remove();
      rmSync(this.profile, { recursive: true, force: true });
    });
  }

  /** Starts the program on the prepared folder and loads route; prepare runs before the page loads. */
  async open(
    route = "",
    prepare?: (page: Page, browser: BrowserContext) => Promise<void>,
    env: NodeJS.ProcessEnv = {},
  ): Promise<Page> {
    await this.program.start(this.folder, env);
    this.browser = await openBrowser(this.profile);
    this.page = this.browser.pages()[0] ?? (await this.browser.newPage());
    await prepare?.(this.page, this.browser);
    const pageDir = process.env.QUENLO_E2E_PAGE_DIR;
    if (pageDir) await (await import("./dev_route")).servePageFrom(this.page, pageDir);
    await this.page.goto(`${this.program.url}${route}`);
    return this.page;
  }
}
