// The settings page against the real program: automatic saving into config.json, a value the
// program refuses, and API keys that the page can store but never read back.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { ProgramPage, screenshot } from "./program";

const session = new ProgramPage("settings");
const { folder } = session;
let page: Page;
/** Every answer of the program to the page, to prove what the page was told. */
const answers: string[] = [];

const OLLAMA_KEY = "ollama-e2e-key-7f3a";
const ENGINE_KEY = "engine-e2e-key-91c2";

const storedConfig = () => JSON.parse(readFileSync(join(folder.dir, "config.json"), "utf8"));
const field = (key: string) => page.getByTestId(`field-${key}`);

async function typeNumber(key: string, value: string) {
  const input = page.getByTestId(`input-${key}`);
  await input.fill(value);
  await input.press("Tab"); // a number field takes its value when it is left
}

beforeAll(async () => {
  await folder.create("An answer.");
  page = await session.open("", async (opened) => {
    opened.on("response", async (response) => {
      if (response.url().includes("/api/call")) answers.push(await response.text().catch(() => ""));
    });
  });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
});

describe("the settings page against the real program", () => {
  it("opens from the sidebar and saves a change into config.json by itself", async () => {
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByTestId("settings-view").waitFor();
    await field("temperature").waitFor();
    await typeNumber("temperature", "1.3");
    await expect.poll(() => page.getByTestId("save-status").textContent()).toBe("设置已修改，自动保存中...");
    await expect.poll(() => storedConfig().temperature, { timeout: 10_000 }).toBe(1.3);
    await expect.poll(() => page.getByTestId("save-status").textContent()).toBe("✓ 已保存");
  });

  it("shows a refused value's message beside the field and keeps the file", async () => {
    await typeNumber("temperature", "2.5");
    await expect
      .poll(() => field("temperature").getByTestId("field-error").textContent().catch(() => ""), { timeout: 10_000 })
      .toContain("invalid temperature: 2.50 (must be 0-2)");
    expect(storedConfig().temperature).toBe(1.3);
    // The typed value stays in the page so it can be corrected.
    expect(await page.getByTestId("input-temperature").inputValue()).toBe("2.5");
    await typeNumber("temperature", "0.9");
    await expect.poll(() => storedConfig().temperature, { timeout: 10_000 }).toBe(0.9);
    expect(await field("temperature").getByTestId("field-error").count()).toBe(0);
  });

  it("offers no context length the program would refuse and warns about --simple-io", async () => {
    const stops = page.getByTestId("input-context_size");
    expect(Number(await stops.getAttribute("max"))).toBe(6); // 2K … 128K
    await stops.fill("6");
    await expect.poll(() => storedConfig().context_size, { timeout: 10_000 }).toBe(131072);
    await expect.poll(() => page.getByTestId("context-shown").textContent()).toBe("128K");
    await expect.poll(() => field("simple_io").textContent()).toContain("llama-server 不支持 --simple-io");
  });

  it("stores API keys and only ever learns that they are set", async () => {
    const ollama = page.getByTestId("key-ollama");
    await ollama.fill(OLLAMA_KEY);
    await ollama.press("Tab");
    await page.getByTestId("key-ollama-set").waitFor({ timeout: 10_000 });
    expect(await ollama.inputValue()).toBe("");
    expect(await ollama.getAttribute("placeholder")).toBe("已设置，输入新值覆盖");
    expect(await page.getByTestId("key-tavily-set").count()).toBe(0);

    const engine = page.getByTestId("key-server");
    await engine.fill(ENGINE_KEY);
    await engine.press("Tab");
    await page.getByTestId("key-server-set").waitFor({ timeout: 10_000 });
    expect(await engine.inputValue()).toBe("");

    // Reopening the page reads the flags again; no answer ever carried a key.
    await page.getByTestId("back").click();
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByTestId("key-ollama-set").waitFor({ timeout: 10_000 });
    await page.getByTestId("key-server-set").waitFor({ timeout: 10_000 });
    const everything = answers.join("\n");
    expect(everything).toContain("ollama_api_key_set");
    expect(everything).not.toContain(OLLAMA_KEY);
    expect(everything).not.toContain(ENGINE_KEY);
    expect(readFileSync(join(folder.dir, "config.json"), "utf8")).not.toContain(OLLAMA_KEY);
    await screenshot(page, "settings.png");
  });
});
