// The page's speed in headless Chromium against the real program and the stand-in engine:
// time from navigation to an interactive chat view, and frame times while about 2,000 tokens
// of Markdown stream into one answer. Each figure is printed with a baseline from the same run
// (DOMContentLoaded of the same load; frame times of the idle page). A frame's interval is held
// to the display's 60 Hz, so it cannot show headroom: each frame's work is measured too, from
// its animation-frame callback to the first task the main thread runs after the frame (the
// frame's scripts, style, layout and paint in between).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { AppFolder, openBrowser, Program } from "../frontend/e2e/program";

const LOADS = 5;

function longAnswer(): string {
  const sections: string[] = [];
  for (let i = 1; i <= 15; i++) {
    sections.push(
      `## Section ${i}\n\n` +
        "This paragraph explains the idea in plain words so that the renderer has ordinary text to lay out, " +
        `with **bold**, _emphasis_ and \`inline code\` in part ${i}.\n\n` +
        `- first point of ${i}\n- second point with $a_${i} + b^2$\n- third point\n\n` +
        "```ts\nfunction step(n: number): number {\n  return n * 2 + 1;\n}\n```\n\n" +
        `$$\\sum_{k=1}^{${i}} k = \\frac{${i}(${i}+1)}{2}$$\n\n`,
    );
  }
  return sections.join("");
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

interface Frames {
  intervals: number[];
  work: number[];
}

/** Frame intervals and each frame's work in the page while `during` runs. */
async function frameTimes(page: import("playwright-core").Page, during: () => Promise<void>): Promise<Frames> {
  await page.evaluate(() => {
    const w = window as unknown as { __frames: { intervals: number[]; work: number[] }; __recording: boolean };
    w.__frames = { intervals: [], work: [] };
    w.__recording = true;
    const after = new MessageChannel();
    let started = 0;
    after.port1.onmessage = () => w.__frames.work.push(performance.now() - started);
    let last = performance.now();
    const tick = (now: number) => {
      w.__frames.intervals.push(now - last);
      last = now;
      started = performance.now();
      after.port2.postMessage(null);
      if (w.__recording) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await during();
  return page.evaluate(() => {
    const w = window as unknown as { __frames: { intervals: number[]; work: number[] }; __recording: boolean };
    w.__recording = false;
    return { intervals: w.__frames.intervals.slice(1), work: w.__frames.work.slice(1) };
  });
}

function report(name: string, xs: number[]) {
  const mean = xs.reduce((a, b) => a + b, 0) / xs.length;
  return `${name}: ${xs.length} frames, mean ${mean.toFixed(1)} ms, p95 ${percentile(xs, 0.95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms, over 50 ms: ${xs.filter((x) => x > 50).length}`;
}

it("page load and streaming frame times", { timeout: 300_000 }, async () => {
  const folder = new AppFolder();
  const program = new Program();
  const profile = mkdtempSync(join(tmpdir(), "quenlo-bench-profile-"));
  await folder.create(longAnswer());
  folder.writeFaults(5);
  await program.start(folder);
  const browser = await openBrowser(profile);
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    await page.goto(program.url);
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });

    const interactive: number[] = [];
    const domReady: number[] = [];
    for (let i = 0; i < LOADS; i++) {
      const start = Date.now();
      await page.reload({ waitUntil: "domcontentloaded" });
      domReady.push(Date.now() - start);
      await page.getByTestId("splash").waitFor({ state: "detached", timeout: 60_000 });
      await page.getByTestId("composer-input").waitFor({ state: "visible" });
      interactive.push(Date.now() - start);
    }
    const load = median(interactive);
    const base = median(domReady);
    console.log(`page load to interactive: median ${load} ms over ${LOADS} loads; DOMContentLoaded ${base} ms; ratio ${(load / base).toFixed(2)}`);

    const idle = await frameTimes(page, () => new Promise((r) => setTimeout(r, 2000)));
    const tokens = await page.evaluate(async (text) => {
      const response = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ method: "Tokenize", args: [text] }),
      });
      return ((await response.json()).result ?? []).length as number;
    }, longAnswer());
    const streaming = await frameTimes(page, async () => {
      await page.getByTestId("composer-input").fill("Write a long answer");
      await page.getByTestId("composer-input").press("Enter");
      await page.getByTestId("streaming-bubble").waitFor({ timeout: 30_000 });
      await page.getByTestId("streaming-bubble").waitFor({ state: "detached", timeout: 240_000 });
    });
    console.log(report("idle page, frame intervals", idle.intervals));
    console.log(report(`streaming ${tokens} tokens, frame intervals`, streaming.intervals));
    console.log(`p95 frame interval streaming / idle: ${(percentile(streaming.intervals, 0.95) / percentile(idle.intervals, 0.95)).toFixed(2)}`);
    console.log(report("idle page, work per frame", idle.work));
    console.log(report(`streaming ${tokens} tokens, work per frame`, streaming.work));
  } finally {
    await browser.close();
    await program.stop();
    folder.remove();
    rmSync(profile, { recursive: true, force: true });
  }
});
