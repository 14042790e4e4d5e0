import { describe, expect, it } from "vitest";
import { prepareMarkdown } from "../src/lib/markdown/prepare";
import { renderMarkdown } from "../src/lib/markdown/render";
import { StreamingRenderer, stableEnd, throttleFor } from "../src/lib/markdown/streaming";

describe("maths preparation", () => {
  it.each([
    ["costs $5 and $10 today", "costs \\$5 and \\$10 today"],
    ["where $x^2$ grows", "where $x^2$ grows"],
    ["code `$x$` stays", "code `$x$` stays"],
    ["inline \\(a+b\\) here", "inline $a+b$ here"],
    ["\\[E=mc^2\\]", "$$E=mc^2$$"],
    ["see \\[a\\] then more", "see $a$ then more"],
    ["price$5$ no", "price\\$5$ no"],
    ["empty $$ pair", "empty $$ pair"],
    ["```\n$5 $x$\n```", "```\n$5 $x$\n```"],
    ["> quoted $y$", "> quoted $y$"],
    ["$$\\begin{matrix}a\\\\b\\end{matrix}$$", "\n$$\n\\begin{matrix}a\\\\b\\end{matrix}\n$$\n"],
  ])("%j becomes %j", (input, output) => {
    expect(prepareMarkdown(input)).toBe(output);
  });
});

describe("Markdown rendering", () => {
  it("renders a formula with KaTeX and money as text", () => {
    const html = renderMarkdown("Pay $5 and $10 for $x^2$.");
    expect(html).toContain("class=\"katex\"");
    expect(html).toContain("$5 and $10");
    expect(html.match(/class="katex"/g)).toHaveLength(1);
  });

  it("gives code blocks a header with the language and a copy control, and highlights them", () => {
    const html = renderMarkdown("```python\nprint('x')\n```");
    expect(html).toContain('<span class="code-lang">python</span>');
    expect(html).toContain('data-action="copy-code">复制</span>');
    expect(html).toContain("hljs-built_in");
  });

  it("turns mermaid fences into pending diagram containers with escaped source", () => {
    const html = renderMarkdown("```mermaid\ngraph LR\nA-->B<script>\n```");
    expect(html).toContain('<div class="mermaid-block" data-state="pending">');
    expect(html).toContain("A--&gt;B&lt;script&gt;");
  });

  it("opens web links in a new window without opener and leaves raw HTML as text", () => {
    const html = renderMarkdown("[a](https://example.org) <script>alert(1)</script> [b](javascript:alert(1))");
    expect(html).toContain('target="_blank" rel="noopener noreferrer"');
    expect(html).not.toContain("<script>");
    expect(html).not.toContain('href="javascript');
  });

  it.each([
    ["![x](https://evil.example/p.png?chat=secret)", false, "remote-image"],
    ["![x](data:image/png;base64,AAAA)", true, "<img"],
    ["![x](/local-file/%2Fhome%2Fa.png)", true, "<img"],
  ])("image %s is loaded: %s", (md, loads, marker) => {
    const html = renderMarkdown(md);
    expect(html.includes("<img")).toBe(loads);
    expect(html).toContain(marker);
  });
});

describe("streaming renderer", () => {
  it.each([
    [100, 80],
    [2_001, 120],
    [10_001, 200],
  ])("a text of %i characters waits %i ms between renders", (length, ms) => {
    expect(throttleFor(length)).toBe(ms);
  });

  it.each([
    ["a\n\nb\n\nc", 6],
    ["no break", 0],
    ["a\n\n```py\nx = 1\n\ny = 2", 3], // the blank line inside an open fence is not a cut
    ["a\n\n```py\nx\n\ny\n```\n\nafter", 19],
    ["$$\na\n\nb", 0], // nor inside display maths
  ])("%j is stable up to %i", (text, end) => {
    expect(stableEnd(text)).toBe(end);
  });

  it("appends each newly stable stretch once and replaces only when the text was rewritten", async () => {
    const rendered: string[] = [];
    const updates: unknown[] = [];
    const r = new StreamingRenderer(
      async (t) => {
        rendered.push(t);
        return `<p>${t.trim()}</p>`;
      },
      (stable) => updates.push(stable),
      (html) => html,
    );
    for (const text of ["one\n\ntw", "one\n\ntwo\n\nth", "other\n\nx"]) {
      r.update(text);
      await new Promise((done) => setTimeout(done, 100));
    }
    expect(updates).toEqual([{ append: "<p>one</p>" }, { append: "<p>two</p>" }, { replace: "<p>other</p>" }]);
    expect(rendered.filter((t) => t.endsWith("\n\n"))).toEqual(["one\n\n", "two\n\n", "other\n\n"]);
    r.close();
  });

  it("renders the stable part once and only the newest text while a render runs", async () => {
    const rendered: string[] = [];
    const shown: Array<[unknown, string]> = [];
    const r = new StreamingRenderer(
      async (t) => {
        rendered.push(t);
        return `<p>${t}</p>`;
      },
      (stable, tail) => shown.push([stable, tail]),
      (html) => html,
    );
    r.update("para one\n\nta");
    r.update("para one\n\ntai");
    await new Promise((done) => setTimeout(done, 120));
    r.update("para one\n\ntail");
    await new Promise((done) => setTimeout(done, 120));
    expect(rendered).toEqual(["para one\n\n", "tai", "tail"]);
    expect(r.stableRenders).toBe(1);
    expect(shown.at(-1)).toEqual([null, "<p>tail</p>"]);
    r.close();
  });
});
