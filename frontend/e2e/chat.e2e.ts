// The page against the real program: start-up, a streamed answer with reasoning, Markdown,
// code, maths and a diagram, stop, regenerate, attachments, model switches, the console and
// the conversation menu.
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { OOM_MODEL, ProgramPage, screenshot, SECOND_MODEL } from "./program";

const ANSWER = readFileSync(new URL("./answer.md", import.meta.url), "utf8");
const session = new ProgramPage("chat");
const { folder, program } = session;
let page: Page;

const lastAnswer = () => page.locator('[data-testid="message"][data-role="assistant"]').last();
const assistantCount = () => page.locator('[data-testid="message"][data-role="assistant"]').count();
const toast = (text: string | RegExp) => page.getByTestId("toast").filter({ hasText: text });

const textOf = (l: Locator) => l.first().textContent({ timeout: 500 }).then((t) => t ?? "", () => "");
/** Waits until the first element of l contains text. */
const hasText = (l: Locator, text: string, timeout = 15_000) =>
  expect.poll(() => textOf(l), { timeout, interval: 100 }).toContain(text);
const visible = (l: Locator, timeout = 15_000) => l.first().waitFor({ state: "visible", timeout });
const countIs = (l: Locator, n: number, timeout = 15_000) => expect.poll(() => l.count(), { timeout, interval: 100 }).toBe(n);

async function send(text: string) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-input").press("Enter");
}

async function waitForAnswerDone() {
  await page.getByTestId("streaming-bubble").waitFor({ state: "detached", timeout: 60_000 });
}

beforeAll(async () => {
  await folder.create(ANSWER);
  page = await session.open("", (_, browser) =>
    browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(program.url).origin }),
  );
});

describe("the chat page against the real program", () => {
  it("shows the splash until the engine is ready", async () => {
    await page.getByTestId("splash").waitFor({ state: "visible", timeout: 10_000 }).catch(() => {});
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
    await hasText(page.getByTestId("status-text"), "已就绪", 30_000);
    await visible(page.getByTestId("welcome"));
  });

  it("streams reasoning first, then a Markdown answer with code, a formula and a diagram", async () => {
    folder.writeFaults(40);
    await send("Explain something");
    const bubble = page.getByTestId("streaming-bubble");
    await bubble.getByTestId("reasoning").waitFor({ timeout: 30_000 });
    expect(await bubble.getByTestId("streaming-answer").count()).toBe(0);
    await bubble.getByTestId("streaming-answer").waitFor({ timeout: 30_000 });
    await waitForAnswerDone();
    folder.writeFaults();

    const answer = lastAnswer();
    await hasText(answer.getByTestId("reasoning-label"), "已思考(用时");
    await hasText(answer.locator(".code-block .code-lang"), "python");
    await visible(answer.locator(".code-block .hljs-keyword").first());
    await visible(answer.locator(".katex").first());
    await visible(answer.locator(".math-block .katex-display"));
    await visible(answer.locator(".mermaid-block svg"), 30_000);
    // A picture from the web is offered as a link and never fetched.
    await hasText(answer.locator(".remote-image"), "tracker");
    expect(await answer.locator('img[src^="http"]').count()).toBe(0);
    await expect.poll(() => textOf(page.getByTestId("title")), { timeout: 10_000 }).not.toBe("Quenlo AI");
  });

  it("saves screenshots of the chat in the dark and the light theme", async () => {
    await screenshot(page, "chat-dark.png");
    await page.getByTestId("theme-toggle").click();
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("quenlo-theme"))).toBe("light");
    await screenshot(page, "chat-light.png");
    await page.getByTestId("theme-toggle").click();
  });

  it("copies a code block with its copy control", async () => {
    const control = lastAnswer().locator('[data-action="copy-code"]');
    await control.click();
    await hasText(control, "已复制");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain("def greet(name):");
  });

  it("fills the console with the engine's lines", async () => {
    await page.getByTestId("console-toggle").click();
    try {
      const console = page.getByTestId("console");
      await visible(console.getByTestId("console-line"));
      const lines = await console.getByTestId("console-line").allTextContents();
      // The chat above went through the engine, which logs each request.
      expect(lines.some((l) => /request|slot|chat/i.test(l))).toBe(true);
      // The engine may still be logging (the system prompt's warm-up): the count must match the
      // lines shown at the time it is read.
      await expect
        .poll(async () => {
          const shown = await console.getByTestId("console-line").count();
          return new RegExp(`(^|\\D)${shown} 行`).test(await textOf(console.getByTestId("console-count")));
        }, { timeout: 15_000, interval: 100 })
        .toBe(true);
      await screenshot(page, "console.png");
    } finally {
      await page.getByTestId("console-toggle").click();
    }
  });

  it("stops an answer", async () => {
    folder.writeFaults(250);
    const before = await assistantCount();
    await send("A slow question");
    await page.getByTestId("streaming-bubble").getByTestId("streaming-answer").waitFor({ timeout: 30_000 });
    await page.getByTestId("stop").click();
    await waitForAnswerDone();
    folder.writeFaults();
    await visible(page.getByTestId("send"));
    // The partial answer is kept.
    await expect.poll(assistantCount, { timeout: 15_000 }).toBe(before + 1);
    const stored = await lastAnswer().getByTestId("answer").innerText();
    expect(stored.length).toBeGreaterThan(0);
    expect(stored).not.toContain("That is all.");
  });

  it("regenerates the last answer", async () => {
    const before = await assistantCount();
    await lastAnswer().getByTestId("regenerate").click();
    const dialog = page.getByTestId("dialog");
    await hasText(dialog, "是否启用联网搜索？");
    await dialog.getByRole("button", { name: "直接生成" }).click();
    await page.getByTestId("streaming-bubble").waitFor({ timeout: 10_000 });
    await waitForAnswerDone();
    await expect.poll(assistantCount, { timeout: 15_000 }).toBe(before);
    // The answer to this question is the last message, whole.
    const last = page.getByTestId("message").last();
    await expect.poll(() => last.getAttribute("data-role"), { timeout: 15_000 }).toBe("assistant");
    await hasText(last.getByTestId("answer"), "That is all.");
  });

  it("attaches an image and a text file", async () => {
    const png = join(folder.dir, "dot.png");
    writeFileSync(png, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
    const txt = join(folder.dir, "notes.txt");
    writeFileSync(txt, "some notes");
    for (const [kind, file] of [["image", png], ["text", txt]] as const) {
      await page.getByTestId("attach").click();
      const chooser = page.waitForEvent("filechooser");
      await page.getByTestId(`attach-${kind}`).click();
      await (await chooser).setFiles(file);
    }
    await countIs(page.getByTestId("attachment-preview"), 2);
    await send("What is in these?");
    await waitForAnswerDone();
    const question = page.locator('[data-testid="message"][data-role="user"]').last();
    await visible(question.getByTestId("message-image"));
    // The stored message holds the image once, as the data the program made from its upload.
    const imageSource = () => question.getByTestId("message-image").getAttribute("src", { timeout: 500 }).catch(() => "");
    await expect.poll(imageSource, { timeout: 15_000 }).toMatch(/^data:image\/png;base64,/);
    await countIs(question.getByTestId("message-image"), 1);
    await hasText(question.getByTestId("attachment-tag"), "notes.txt");
    // The answer to this question is the last message, whole.
    const last = page.getByTestId("message").last();
    await expect.poll(() => last.getAttribute("data-role"), { timeout: 15_000 }).toBe("assistant");
    await hasText(last.getByTestId("answer"), "That is all.");
    await question.getByTestId("message-image").click();
    await visible(page.getByTestId("image-viewer"));
    await page.keyboard.press("Escape");
    await countIs(page.getByTestId("image-viewer"), 0);
  });

  it("switches models, and explains a load that runs out of GPU memory", async () => {
    const pick = async (name: string) => {
      await page.getByTestId("model-picker").locator("button.current").click();
      await page.locator(`[data-testid="model-entry"][data-model="${name}"]`).click();
    };
    await pick(SECOND_MODEL);
    await visible(toast(/已就绪/), 60_000);
    await hasText(page.getByTestId("picker-label"), "Second-Model");
    await hasText(page.getByTestId("status-text"), "已就绪", 30_000);

    await pick(OOM_MODEL);
    const dialog = page.getByTestId("dialog");
    await hasText(dialog, "GPU 显存不足", 60_000);
    await hasText(dialog, "修复建议：");
    await hasText(dialog, "4. 减小上下文窗口大小（context_size）");
    await screenshot(page, "switch-failed.png");
    await dialog.getByRole("button", { name: "知道了" }).click();
    await hasText(page.getByTestId("picker-label"), "Second-Model");
  });

  it("renames, exports and deletes a conversation", async () => {
    const item = page.getByTestId("conversation-item").first();
    await item.click({ button: "right" });
    await page.getByTestId("conversation-menu").getByRole("button", { name: "重命名" }).click();
    const dialog = page.getByTestId("dialog");
    await dialog.getByPlaceholder("请输入新标题").fill("Renamed\u0007 chat");
    await dialog.getByRole("button", { name: "确定" }).click();
    await hasText(item, "Renamed chat");
    await hasText(page.getByTestId("title"), "Renamed chat");

    await item.click({ button: "right" });
    await page.getByTestId("conversation-menu").getByRole("button", { name: "导出 Markdown" }).click();
    await visible(toast("导出成功"), 10_000);
    const exported = readdirSync(folder.exportDir);
    expect(exported.length).toBe(1);
    expect(readFileSync(join(folder.exportDir, exported[0]), "utf8")).toContain("Renamed chat");

    const count = await page.getByTestId("conversation-item").count();
    await item.click({ button: "right" });
    await page.getByTestId("conversation-menu").getByRole("button", { name: "删除" }).click();
    await page.getByTestId("dialog").getByRole("button", { name: "删除" }).click();
    await visible(toast("已删除"));
    await countIs(page.getByTestId("conversation-item"), count - 1);
    expect(existsSync(folder.exportDir)).toBe(true);
  });
});
