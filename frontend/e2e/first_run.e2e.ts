// A first run on a fresh machine against the real program: no engine and no models in the
// application folder, a llama.cpp build the user makes meanwhile, and a model already in the
// user's Hugging Face cache. The page must never stay on the splash, and its guide must lead
// from there to a ready model without a restart.
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { PLAIN_TEMPLATE, writeModel } from "./gguf";
import { callProgram, ProgramPage, screenshot, STAND_IN } from "./program";

const session = new ProgramPage("first-run");
const { folder } = session;
let page: Page;

const home = join(folder.dir, "home");
const hubCache = join(home, ".cache", "huggingface", "hub");
const repo = join(hubCache, "models--test--Tiny-Chat-GGUF");
const userBuild = join(home, "llama.cpp", "build", "bin", "llama-server");

// The program looks where the user's environment points; only the fake home may count.
const FRESH_MACHINE: NodeJS.ProcessEnv = {
  HOME: home,
  PATH: "/usr/bin:/bin",
  XDG_CACHE_HOME: undefined,
  XDG_DATA_HOME: undefined,
  XDG_CONFIG_HOME: undefined,
  HF_HOME: undefined,
  HF_HUB_CACHE: undefined,
  HUGGINGFACE_HUB_CACHE: undefined,
  LLAMA_CACHE: undefined,
  OLLAMA_MODELS: undefined,
};

const storedConfig = () => JSON.parse(readFileSync(join(folder.dir, "config.json"), "utf8"));
const guide = () => page.getByTestId("first-run-guide");
const shown = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "visible", timeout });
const gone = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "detached", timeout });

const programStatus = () => callProgram<{ error?: string; setup?: string }>(page, "GetServerStatus");

beforeAll(async () => {
  await folder.createBare("An answer.");
  writeModel(join(repo, "snapshots", "abc123", "Tiny-Chat-Q4_K_M.gguf"), PLAIN_TEMPLATE);
  mkdirSync(join(repo, "refs"), { recursive: true });
  writeFileSync(join(repo, "refs", "main"), "abc123");
  mkdirSync(home, { recursive: true });
  page = await session.open("", undefined, FRESH_MACHINE);
});

describe("a first run without engine and models", () => {
  it("leaves the splash for a guide that says the engine and the models are missing", async () => {
    await gone(page.getByTestId("splash"), 60_000);
    await shown(guide());
    await shown(guide().getByTestId("missing-engine"));
    await shown(guide().getByTestId("missing-models"));
    await shown(guide().getByTestId("no-engines"));
    expect(await guide().getByTestId("manual-engine").textContent()).toContain(join(folder.dir, "runtime"));
    // No build was tried here: the guide names the command that builds the engine.
    expect(await guide().getByTestId("engine-build").getAttribute("data-state")).toBe("none");
    expect(await guide().getByTestId("engine-build").textContent()).toContain("make engine");
    expect(await guide().getByTestId("manual-models").textContent()).toContain(join(folder.dir, "models"));
    expect(await page.getByTestId("welcome").count()).toBe(0);

    const status = await programStatus();
    expect(status.setup).toBe("no_engine");
    await expect.poll(() => page.getByTestId("status-text").textContent()).toContain(status.error);
    await screenshot(page, "first-run-guide.png");
  });

  it("finds an engine the user has built since, and uses it; then only the models are missing", async () => {
    mkdirSync(dirname(userBuild), { recursive: true });
    copyFileSync(STAND_IN, userBuild);
    chmodSync(userBuild, 0o755);

    await guide().getByTestId("find-engines").click();
    const found = guide().locator(`[data-testid="found-engine"][data-path="${userBuild}"]`);
    await shown(found, 30_000);
    await found.getByTestId("use-engine").click();

    await gone(guide().getByTestId("missing-engine"), 60_000);
    await shown(guide().getByTestId("missing-models"));
    expect(storedConfig().llama_server_path).toBe(userBuild);
  });

  it("proposes the Hugging Face cache and, once used, loads its model and shows the welcome cards", async () => {
    await guide().getByTestId("find-model-folders").click();
    const proposal = guide().getByTestId("found-folder").filter({ hasText: "Tiny-Chat" });
    await shown(proposal, 30_000);
    const path = (await proposal.getAttribute("data-path")) ?? "";
    expect(path.startsWith(hubCache)).toBe(true);
    await proposal.getByTestId("use-folder").click();

    await gone(guide(), 60_000);
    await shown(page.getByTestId("welcome"));
    expect(storedConfig().model_dirs).toContain(path);
    await screenshot(page, "first-run-ready.png");

    // The model lies outside the application folder: it has its own group and no delete button.
    await page.getByTestId("model-picker").locator("button.current").click();
    await shown(page.getByTestId("model-entry"));
    expect(await page.getByTestId("model-group").allTextContents()).not.toContain("应用模型目录");
    expect(await page.getByTestId("model-delete").count()).toBe(0);
  });
});
