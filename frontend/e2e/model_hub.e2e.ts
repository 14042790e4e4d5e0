// Models from the hub against the real program and a hub on this computer that serves the
// recommended repositories: a first run without models whose guide downloads the model
// recommended here, a cancel that keeps the partial file, a resume that continues it with a Range
// request, and the model in the picker without a restart; then the settings page's view of the
// same hub, with a search, a split model, and a gated repository opened with an access token.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { DownloadedModel, ModelDownload, RecommendedModel } from "../src/lib/hub";
import type { ModelOption } from "../src/lib/types";
import { PLAIN_TEMPLATE, writeModel, writeProjector } from "./gguf";
import { LocalHub, type LocalRepository } from "./local_hub";
import { callProgram, ProgramPage, screenshot } from "./program";

interface Entry {
  id: string;
  role: string;
  title: string;
  repository: string;
  quantization: string;
}

// The program's own list of recommended models; the local hub serves each of its repositories.
const DATA_FILE = fileURLToPath(new URL("../../src/hub/recommended_models.json", import.meta.url));
const entries: Entry[] = JSON.parse(readFileSync(DATA_FILE, "utf8")).models;

/** Large enough that a slow download is seen under way and its partial file reaches the disk. */
const MODEL_SIZE = 3 * 1024 * 1024;
const TOKEN = "hub-e2e-token-5d1e";
const VISION_REPO = "test/Tiny-Vision-GGUF";
const GATED_REPO = "test/Tiny-Gated-GGUF";
const SPLIT_FIRST = "Tiny-Vision-Q4_K_M-00001-of-00002.gguf";
const GATED_FILE = "Tiny-Gated-Q4_K_M.gguf";

const session = new ProgramPage("model-hub");
const { folder } = session;
const scratch = mkdtempSync(join(tmpdir(), "quenlo-e2e-hub-"));
let page: Page;
let hub: LocalHub;

/** "Qwen/Qwen3-1.7B-GGUF" with Q8_0 is served as "Qwen3-1.7B-Q8_0.gguf". */
const fileNameOf = (e: Entry) => `${e.repository.split("/")[1].replace(/-GGUF$/i, "")}-${e.quantization}.gguf`;
/** Where the program puts a repository's files: models/<owner>__<repo>/. */
const folderOf = (repository: string) => join(folder.dir, "models", repository.replace("/", "__"));

/** The bytes of a tiny chat model of the stand-in engine, padded to `size` after its header. */
function modelBytes(size = 0): Buffer {
  const path = join(scratch, "model.gguf");
  writeModel(path, PLAIN_TEMPLATE);
  const header = readFileSync(path);
  return Buffer.concat([header, Buffer.alloc(Math.max(0, size - header.length))]);
}

function projectorBytes(): Buffer {
  const path = join(scratch, "mmproj.gguf");
  writeProjector(path);
  return readFileSync(path);
}

function repositories(): LocalRepository[] {
  const recommended = entries.map((e, i) => ({
    id: e.repository,
    downloads: 1000 * (entries.length - i),
    likes: 10,
    files: [{ path: fileNameOf(e), bytes: modelBytes(MODEL_SIZE) }],
  }));
  const vision: LocalRepository = {
    id: VISION_REPO,
    downloads: 50,
    likes: 2,
    files: [
      { path: SPLIT_FIRST, bytes: modelBytes() },
      { path: "Tiny-Vision-Q4_K_M-00002-of-00002.gguf", bytes: Buffer.alloc(4096) },
      { path: "mmproj-Tiny-Vision-F16.gguf", bytes: projectorBytes() },
      { path: "README.md", bytes: Buffer.from("# Tiny Vision\n") },
    ],
  };
  const gated: LocalRepository = { id: GATED_REPO, downloads: 40, likes: 1, token: TOKEN, files: [{ path: GATED_FILE, bytes: modelBytes() }] };
  return [...recommended, vision, gated];
}

const guide = () => page.getByTestId("first-run-guide");
const shown = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "visible", timeout });
const gone = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "detached", timeout });
const textOf = (l: Locator) => l.first().textContent({ timeout: 500 }).then((t) => t ?? "", () => "");
const sizeOf = (path: string) => (existsSync(path) ? statSync(path).size : 0);
/** A clear picture: every toast shown is dismissed (one that went by itself meanwhile is skipped). */
async function dismissToasts() {
  for (const toast of await page.getByTestId("toast").all()) await toast.click({ timeout: 500 }).catch(() => {});
}
const downloads = () => callProgram<ModelDownload[] | null>(page, "GetModelDownloads").then((d) => d ?? []);

/** The recommended model the guide offers, its file, and the partial file a cut leaves. */
let chosen: Entry;
let fileName = "";
let partFile = "";
let keptBytes = 0;
let modelName = "";

beforeAll(async () => {
  hub = new LocalHub(repositories());
  await hub.start();
  await folder.createWithoutModels("An answer.", { hub_endpoint: hub.url });
  page = await session.open("");
});

afterAll(async () => {
  await hub?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

describe("a first run that downloads the recommended model", () => {
  it("offers the model the program recommends for this machine, beside the manual way", async () => {
    await gone(page.getByTestId("splash"), 60_000);
    await shown(guide().getByTestId("missing-models"));
    const offer = guide().getByTestId("guide-offer");
    await shown(offer, 60_000);
    await shown(guide().getByTestId("manual-models"));

    const listed = await callProgram<RecommendedModel[]>(page, "GetRecommendedModels");
    expect(listed.map((m) => m.id)).toEqual(entries.map((e) => e.id));
    expect(listed.filter((m) => !m.available).map((m) => `${m.id}: ${m.unavailable_reason}`)).toEqual([]);
    expect(listed.filter((m) => m.recommended).length).toBeLessThanOrEqual(1);
    const featured = listed.find((m) => m.role === "chat" && m.recommended) ?? listed.find((m) => m.role === "chat")!;
    expect(await offer.getAttribute("data-id"), `unanswered: ${hub.unanswered.join(", ")}`).toBe(featured.id);

    chosen = entries.find((e) => e.id === featured.id)!;
    fileName = fileNameOf(chosen);
    partFile = join(folderOf(chosen.repository), `${fileName}.part`);
    expect(featured.model?.name).toBe(fileName);
    expect(featured.size).toBe(MODEL_SIZE);
    expect(await offer.textContent()).toContain(chosen.title);
    expect(await offer.textContent()).toContain("3 MB");
  });

  it("shows the download under way in the guide and the title bar, and a cancel keeps the partial file", async () => {
    hub.slow = true;
    await guide().getByTestId("guide-download").click();
    const progress = guide().getByTestId("download-progress");
    await shown(progress, 30_000);
    const indicator = page.getByTestId("titlebar-download");
    await shown(indicator);
    expect(await indicator.textContent()).toMatch(/\d+%/);
    expect(await indicator.getAttribute("title")).toContain(fileName.replace(`-${chosen.quantization}.gguf`, ""));

    // The first burst reaches the disk; the rest trickles, so speed and time left are known.
    await expect.poll(() => sizeOf(partFile), { timeout: 30_000 }).toBeGreaterThanOrEqual(1024 * 1024);
    await expect.poll(() => textOf(progress), { timeout: 20_000 }).toMatch(/\d+%.*MB\/s · 剩余约/);
    await screenshot(page, "model-hub-downloading.png");

    await guide().getByTestId("download-cancel").click();
    await shown(guide().getByTestId("download-cancelled"));
    expect(await guide().getByTestId("guide-download").textContent()).toContain("继续下载");
    await gone(indicator);
    expect((await downloads()).at(-1)).toMatchObject({ repository: chosen.repository, name: fileName, state: "cancelled" });

    keptBytes = sizeOf(partFile);
    expect(keptBytes).toBeGreaterThan(0);
    expect(existsSync(join(folderOf(chosen.repository), fileName))).toBe(false);
    // The picker never lists a partial file.
    expect((await callProgram<ModelOption[] | null>(page, "GetAvailableModels")) ?? []).toEqual([]);
    await shown(guide().getByTestId("missing-models"));
  });

  it("continues where it stopped, and the model is in the picker without a restart", async () => {
    hub.slow = false;
    await guide().getByTestId("guide-download").click();
    await gone(guide().getByTestId("guide-models"), 60_000);

    const finished = (await downloads()).at(-1)!;
    expect(finished).toMatchObject({ repository: chosen.repository, name: fileName, state: "done", error: "" });
    modelName = finished.model_name;
    expect(modelName).not.toBe("");
    expect(sizeOf(join(folderOf(chosen.repository), fileName))).toBe(MODEL_SIZE);
    expect(existsSync(partFile)).toBe(false);

    // The first request began at the start; the last one asked for what the partial file lacked.
    const ranges = hub.rangesOf(fileName);
    expect(ranges[0]).toBe("");
    const resumedAt = Number(/^bytes=(\d+)-$/.exec(ranges.at(-1) ?? "")?.[1] ?? 0);
    expect(resumedAt).toBeGreaterThanOrEqual(keptBytes);
    expect(resumedAt).toBeLessThan(MODEL_SIZE);

    await gone(guide(), 60_000);
    await shown(page.getByTestId("welcome"));
    await dismissToasts();
    await page.getByTestId("model-picker").locator("button.current").click();
    await shown(page.locator(`[data-testid="model-entry"][data-model="${modelName}"]`));
    await screenshot(page, "model-hub-ready.png");
    await page.locator(".picker .scrim").click();
  });
});

describe("the settings page's models from the hub", () => {
  const section = () => page.getByTestId("model-hub");
  const repository = (id: string) => section().locator(`[data-testid="hub-repository"][data-id="${id}"]`);

  it("lists the recommended models with the downloaded one marked, the queue and the models folder", async () => {
    await page.getByRole("button", { name: "设置" }).click();
    await shown(section(), 30_000);
    await expect.poll(() => section().getByTestId("recommended-model").count(), { timeout: 60_000 }).toBe(entries.length);
    const mine = section().locator(`[data-testid="recommended-model"][data-id="${chosen.id}"]`);
    await shown(mine.getByTestId("downloaded-mark"));
    expect(await mine.textContent()).toContain(chosen.title);
    await shown(section().locator(`[data-testid="download-item"][data-state="done"]`));
    const listed = await callProgram<DownloadedModel[]>(page, "GetDownloadedModels");
    expect(listed.map((m) => [m.model_name, m.repository, m.size])).toEqual([[modelName, chosen.repository, MODEL_SIZE]]);
    await shown(section().locator(`[data-testid="downloaded-model"][data-name="${modelName}"]`));
    expect(await page.getByTestId("input-hub_endpoint").inputValue()).toBe(hub.url);
  });

  it("finds repositories on the hub and lists a split model with its projector", async () => {
    await section().getByTestId("hub-search-input").fill("tiny");
    await section().getByTestId("hub-search-button").click();
    await shown(repository(VISION_REPO), 30_000);
    await shown(repository(GATED_REPO).getByTestId("gated"));
    expect(await repository(VISION_REPO).getByTestId("gated").count()).toBe(0);

    await repository(VISION_REPO).locator("button.head").click();
    const split = repository(VISION_REPO).locator(`[data-testid="hub-model"][data-name="${SPLIT_FIRST}"]`);
    await shown(split, 30_000);
    expect(await split.textContent()).toContain("2 个分卷");
    expect(await split.textContent()).toContain("含视觉投影");
    await shown(split.getByTestId("hub-projector"));
    // One entry for the split model; the projector is not a model of its own.
    expect(await repository(VISION_REPO).getByTestId("hub-model").count()).toBe(1);
  });

  it("opens a gated repository once the token is stored, which goes to the hub and never to the file host", async () => {
    await repository(GATED_REPO).locator("button.head").click();
    await shown(repository(GATED_REPO).getByTestId("repository-error"), 30_000);
    expect(await repository(GATED_REPO).getByTestId("repository-error").textContent()).toContain("令牌");
    expect(await repository(GATED_REPO).getByTestId("hub-model").count()).toBe(0);

    await section().getByTestId("hub-token-input").fill(TOKEN);
    await section().getByTestId("hub-token-save").click();
    await shown(section().getByTestId("hub-token-set"));
    expect(await section().getByTestId("hub-token-input").inputValue()).toBe("");

    // Opening the open repository closes it; the next click lists it anew, with the token.
    await repository(GATED_REPO).locator("button.head").click();
    await repository(GATED_REPO).locator("button.head").click();
    const model = repository(GATED_REPO).locator(`[data-testid="hub-model"][data-name="${GATED_FILE}"]`);
    await shown(model, 30_000);
    await model.getByTestId("hub-download").click();
    const gatedDownload = async () => (await downloads()).find((d) => d.repository === GATED_REPO);
    await expect.poll(async () => (await gatedDownload())?.state, { timeout: 60_000 }).toBe("done");
    const gatedModel = (await gatedDownload())!.model_name;
    await shown(section().locator(`[data-testid="downloaded-model"][data-name="${gatedModel}"]`));
    // The resumed download replaced the cancelled one, which offers no resume any more.
    expect(await section().getByTestId("download-resume").count()).toBe(0);
    await dismissToasts();
    await screenshot(page, "model-hub-settings.png");

    expect(hub.authorizations).toContain(`Bearer ${TOKEN}`);
    const fileRequests = hub.fileRequests.filter((r) => r.repository === GATED_REPO);
    expect(fileRequests.length).toBeGreaterThan(0);
    expect(fileRequests.map((r) => r.authorization)).toEqual(fileRequests.map(() => ""));
  });
});
