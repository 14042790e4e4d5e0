// The knowledge-base page against the real program: a new base, a PDF and a Word document
// uploaded and split into chunks, an answer that used one of them as a reference, refusals with
// the program's messages, the clean-up, and a large file's progress, its cancel and the page's
// own refusal of a file over the limit.
import { mkdirSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { makeDocx, makePdf } from "./documents";
import { callProgram, ProgramPage, screenshot } from "./program";

const BASE = "e2e-notes";
const PDF_TEXT = "The lighthouse door is painted bright orange every spring.";
const QUESTION = "Is the lighthouse door painted bright orange every spring?";

const session = new ProgramPage("knowledge");
const { folder } = session;
let page: Page;

const toast = (text: string | RegExp) => page.getByTestId("toast").filter({ hasText: text });
const visible = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "visible", timeout });
const countIs = (l: Locator, n: number, timeout = 15_000) => expect.poll(() => l.count(), { timeout, interval: 100 }).toBe(n);
const documents = () => page.getByTestId("document");
const textOf = (l: Locator) => l.first().textContent({ timeout: 500 }).then((t) => t ?? "", () => "");
const MiB = 1024 * 1024;
const baseCount = () => page.getByTestId("kb-count").textContent();
// The program lists the default base only once something was stored in it.
let basesAtStart = "";

beforeAll(async () => {
  await folder.create("");
  // The engine's own answer, not a file's text, so the references it was given show.
  writeFileSync(folder.faultsFile, "[*]\npiece-ms = 5\n");
  page = await session.open("#/knowledge");
});

/** A clear picture: every toast shown is dismissed. */
async function dismissToasts() {
  for (const shown of await page.getByTestId("toast").all()) await shown.click().catch(() => {});
}

async function answerDialog(button: string, input?: string) {
  const dialog = page.getByTestId("dialog");
  await visible(dialog);
  if (input !== undefined) await dialog.locator("input").fill(input);
  await dialog.getByRole("button", { name: button, exact: true }).click();
  await dialog.waitFor({ state: "detached" });
}

async function saveSettings() {
  await page.getByTestId("rag-save").click();
  await visible(toast("RAG 设置已保存"));
}

describe("the knowledge page against the real program", () => {
  it("opens on the default base once the engine is ready", async () => {
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
    await visible(page.getByTestId("knowledge-view"));
    await expect.poll(() => page.getByTestId("kb-select").inputValue()).toBe("default");
    expect(await page.getByTestId("kb-delete").isDisabled()).toBe(true);
    await visible(page.getByTestId("doc-empty"));
    // The default base is there from the first start, before anything is stored in it.
    await expect.poll(baseCount).toBe("1 个知识库");
    basesAtStart = (await baseCount()) ?? "";
  });

  it("creates a base and refuses a second one of the same name with the program's message", async () => {
    await page.getByTestId("kb-create").click();
    await answerDialog("创建", BASE);
    await visible(toast("知识库创建成功"));
    await page.getByTestId("kb-select").locator("option", { hasText: `${BASE} (0 向量)` }).waitFor({ state: "attached" });
    const withNewBase = await baseCount();
    expect(withNewBase).toBe(`${parseInt(basesAtStart) + 1} 个知识库`);

    await page.getByTestId("kb-create").click();
    await answerDialog("创建", BASE);
    await visible(toast(/^创建失败: .+/));
    expect(await baseCount()).toBe(withNewBase);

    await page.getByTestId("kb-select").selectOption(BASE);
    await expect.poll(() => page.getByTestId("kb-delete").isDisabled()).toBe(false);
  });

  it("warns about a typed embedding model the engine does not have, and not about one it has", async () => {
    const typed = page.getByTestId("embedding-input");
    await typed.fill("no-such-embedder");
    await visible(page.getByTestId("embedding-warning"));
    expect(await page.getByTestId("embedding-warning").textContent()).toContain("「no-such-embedder」");
    await typed.fill("Tiny-Chat");
    expect(await page.getByTestId("embedding-warning").count()).toBe(0);
    await typed.fill("");
    expect(await page.getByTestId("embedding-status").textContent()).toContain("未配置专用嵌入模型");
    await saveSettings();
  });

  it("uploads a PDF and a Word document and lists their chunks", async () => {
    await page.getByTestId("upload-input").setInputFiles([
      { name: "lighthouse.pdf", mimeType: "application/pdf", buffer: makePdf(PDF_TEXT) },
      {
        name: "budget.docx",
        mimeType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        buffer: makeDocx(["Quarterly budget notes.", "Travel costs rose by twelve percent."]),
      },
    ]);
    await visible(toast("budget.docx 上传成功"), 60_000);
    await countIs(documents(), 2);
    await expect.poll(() => page.getByTestId("doc-count").textContent()).toBe("2 个文档");
    for (const name of ["lighthouse.pdf", "budget.docx"]) {
      const chunks = await documents().filter({ hasText: name }).getByTestId("document-chunks").textContent();
      expect(chunks, name).toMatch(/^[1-9]\d* 分块$/);
    }
    expect(await page.getByTestId("kb-select").locator("option:checked").textContent()).toMatch(/^e2e-notes \([1-9]\d* 向量\)$/);
    // A clear picture: the toasts dismissed, the page at its top.
    await dismissToasts();
    await page.getByTestId("knowledge-view").locator(".body").evaluate((body) => (body.scrollTop = 0));
    await screenshot(page, "knowledge.png");
  });

  it("answers a chat question with a reference from the uploaded document once retrieval is on", async () => {
    await page.getByTestId("rag-switch").check();
    await visible(toast("RAG 已开启，已自动关闭联网搜索"));
    await page.getByTestId("back").click();
    await page.getByTestId("composer-input").fill(QUESTION);
    await page.getByTestId("composer-input").press("Enter");
    await page.getByTestId("streaming-bubble").waitFor({ state: "visible", timeout: 30_000 }).catch(() => {});
    await page.getByTestId("streaming-bubble").waitFor({ state: "detached", timeout: 60_000 });
    const answer = page.locator('[data-testid="message"][data-role="assistant"]').last().getByTestId("answer");
    // The stored answer replaces the streaming bubble a moment after it ends.
    await expect
      .poll(() => answer.textContent({ timeout: 500 }).catch(() => ""), { timeout: 15_000 })
      .toContain(`From the references: ${PDF_TEXT}`);
  });

  it("shows the references the answer was given: a marker opens its chunk, the chunk its document", async () => {
    const message = page.locator('[data-testid="message"][data-role="assistant"]').last();
    const sources = message.getByTestId("knowledge-sources");
    await visible(sources);
    expect(await sources.getByTestId("knowledge-sources-toggle").textContent()).toMatch(/知识库来源 [1-9] 个片段/);
    await message.getByTestId("answer").getByTestId("cite").first().click();
    const chunk = sources.getByTestId("knowledge-chunk");
    await visible(chunk);
    expect(await chunk.textContent()).toContain(PDF_TEXT);
    expect(await sources.locator('[data-source="1"]').textContent()).toContain("lighthouse.pdf · 分块 1");
    await dismissToasts();
    await screenshot(page, "knowledge-citation.png");

    await sources.getByTestId("open-document").click();
    await visible(page.getByTestId("knowledge-view"));
    await visible(documents().filter({ hasText: "lighthouse.pdf" }).and(page.locator("[data-focused]")));
    expect(await page.getByTestId("kb-select").inputValue()).toBe(BASE);
  });

  it("exports the references with the answer, as Markdown and as JSON", async () => {
    const conversations = await callProgram<Array<{ id: string }>>(page, "GetConversations");
    const id = conversations[0].id;
    const markdown = await callProgram<string>(page, "ExportConversation", id, "md");
    expect(markdown).toContain("### 知识库来源");
    expect(markdown).toContain(`[1] lighthouse.pdf（${BASE} · 分块 1）\n\n> ${PDF_TEXT}`);
    const exported = JSON.parse(await callProgram<string>(page, "ExportConversation", id, "json"));
    const answer = exported.find((m: { role: string }) => m.role === "assistant");
    expect(answer.knowledge_sources[0]).toMatchObject({ knowledge_base: BASE, document_name: "lighthouse.pdf", chunk_index: 0 });
    expect(answer.knowledge_sources[0].text).toContain(PDF_TEXT);
  });

  it("deletes a document and then the base, after which default is active again", async () => {
    await page.evaluate(() => (location.hash = "#/knowledge"));
    await countIs(documents(), 2);
    await documents().filter({ hasText: "lighthouse.pdf" }).getByTestId("document-delete").click();
    await visible(toast("文档已删除"));
    await countIs(documents(), 1);

    await page.getByTestId("kb-delete").click();
    await answerDialog("删除");
    await visible(toast("知识库已删除"));
    await expect.poll(() => page.getByTestId("kb-select").inputValue()).toBe("default");
    await expect.poll(baseCount).toBe(basesAtStart);
    expect(await page.getByTestId("kb-delete").isDisabled()).toBe(true);
    await visible(page.getByTestId("doc-empty"));
  });
});

/** A plain text file of about `bytes` bytes in the test's folder, made of distinct lines so it splits into many chunks. */
function largeText(name: string, bytes: number): string {
  const dir = join(folder.dir, "uploads");
  mkdirSync(dir, { recursive: true });
  const lines: string[] = [];
  for (let size = 0, i = 0; size < bytes; i++) {
    const line = `Entry ${i}: the harbour ledger notes cargo ${i % 97}, tide ${i % 13} and crew ${i % 31}.\n`;
    lines.push(line);
    size += line.length;
  }
  const path = join(dir, name);
  writeFileSync(path, lines.join(""));
  return path;
}

/** Keeps every text the upload's stage shows from now on, so a stage too short to poll is seen too. */
async function recordStages() {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { uploadStages: string[] }).uploadStages = seen;
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="upload-stage"]')?.textContent ?? "";
      if (text && seen.at(-1) !== text) seen.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const recordedStages = () => page.evaluate(() => (window as unknown as { uploadStages: string[] }).uploadStages);
const stage = () => page.getByTestId("upload-stage");
const embedding = /^嵌入中 \d+ \/ [1-9]\d* 分块$/;
// Some hundred chunks: embedded in a few seconds by the stand-in, long enough to be watched and cancelled.
const LARGE_FILE_BYTES = 256 * 1024;

describe("large files against the real program", () => {
  it("shows the bytes sent and then the chunks embedded while a large text file is uploaded", async () => {
    const path = largeText("harbour-ledger.txt", LARGE_FILE_BYTES);
    await recordStages();
    // Earlier toasts dismissed, so the picture shows the progress alone.
    await dismissToasts();
    await page.getByTestId("upload-input").setInputFiles(path);
    await expect.poll(() => textOf(stage()), { timeout: 60_000, interval: 50 }).toMatch(/^嵌入中 [1-9]\d* \//);
    await screenshot(page, "knowledge-upload-progress.png");
    await visible(toast("harbour-ledger.txt 上传成功"), 60_000);
    const seen = await recordedStages();
    const total = (statSync(path).size / MiB).toFixed(1);
    expect(seen.some((text) => new RegExp(`^上传中 \\d+\\.\\d / ${total} MB$`).test(text)), seen.join(" | ")).toBe(true);
    expect(seen.some((text) => embedding.test(text)), seen.join(" | ")).toBe(true);
    await countIs(page.getByTestId("upload-progress"), 0);
    await countIs(documents().filter({ hasText: "harbour-ledger.txt" }), 1);
  });

  it("cancels an upload while its chunks are embedded, as a cancel and not a failure", async () => {
    const path = largeText("cancelled-ledger.txt", LARGE_FILE_BYTES);
    await page.getByTestId("upload-input").setInputFiles(path);
    await expect.poll(() => textOf(stage()), { timeout: 60_000, interval: 50 }).toMatch(embedding);
    await page.getByTestId("upload-cancel").click();
    await visible(toast("cancelled-ledger.txt 上传已取消"), 60_000);
    await countIs(page.getByTestId("upload-progress"), 0);
    expect(await toast(/上传失败/).count()).toBe(0);
    // The program keeps nothing of the cancelled file.
    await page.reload();
    await countIs(documents().filter({ hasText: "harbour-ledger.txt" }), 1);
    expect(await documents().filter({ hasText: "cancelled-ledger.txt" }).count()).toBe(0);
  });

  it("refuses a file over 200 MB with the page's own message, sending none of it", async () => {
    // Sparse: 201 MiB long without a byte written, and the browser is handed its path only.
    const path = join(folder.dir, "uploads", "too-large.txt");
    writeFileSync(path, "");
    truncateSync(path, 201 * MiB);
    const uploads: string[] = [];
    const onRequest = (request: { url(): string }) => void (request.url().includes("/api/upload") && uploads.push(request.url()));
    page.on("request", onRequest);
    await page.getByTestId("upload-input").setInputFiles(path);
    await visible(toast("文件大小不能超过 200MB"));
    page.off("request", onRequest);
    expect(uploads).toEqual([]);
    expect(await page.getByTestId("upload-progress").count()).toBe(0);
  });
});
