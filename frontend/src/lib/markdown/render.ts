// Markdown to HTML, without a DOM so it also runs in the rendering worker. The HTML is not yet
// safe: callers pass it through sanitize.ts.
import hljs from "highlight.js/lib/common";
import MarkdownIt from "markdown-it";
import { escapeHtml, mathPlugin } from "./math_plugin";
import { prepareMarkdown } from "./prepare";
import { isInlineImage, isWebUrl } from "./render_rules";

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
md.use(mathPlugin);

md.renderer.rules.fence = (tokens, i) => {
  const token = tokens[i];
  const lang = token.info.trim().split(/\s+/)[0] ?? "";
  if (lang.toLowerCase() === "mermaid") {
    return `<div class="mermaid-block" data-state="pending"><pre class="mermaid-source">${escapeHtml(token.content)}</pre></div>\n`;
  }
  let body: string;
  try {
    body = lang && hljs.getLanguage(lang) ? hljs.highlight(token.content, { language: lang }).value : escapeHtml(token.content);
  } catch {
    body = escapeHtml(token.content);
  }
  const label = escapeHtml(lang || "text");
  return (
    `<div class="code-block"><div class="code-header"><span class="code-lang">${label}</span>` +
    `<span class="code-copy" role="button" tabindex="0" data-action="copy-code">复制</span></div>` +
    `<pre><code class="hljs language-${label}">${body}</code></pre></div>\n`
  );
};

md.renderer.rules.link_open = (tokens, i, options, _env, self) => {
  const token = tokens[i];
  if (isWebUrl(String(token.attrGet("href") ?? ""))) {
    token.attrSet("target", "_blank");
    token.attrSet("rel", "noopener noreferrer");
  }
  return self.renderToken(tokens, i, options);
};

// Remote pictures become links the user may follow (render_rules.ts says why).
md.renderer.rules.image = (tokens, i) => {
  const token = tokens[i];
  const src = String(token.attrGet("src") ?? "");
  const alt = escapeHtml(token.content || src);
  if (isInlineImage(src)) return `<img src="${escapeHtml(src)}" alt="${alt}">`;
  if (!isWebUrl(src)) return alt;
  return `<a class="remote-image" href="${escapeHtml(src)}" target="_blank" rel="noopener noreferrer">🖼 ${alt}</a>`;
};

/** Renders a model's Markdown answer; on any failure the text escaped. */
export function renderMarkdown(text: string): string {
  try {
    return md.render(prepareMarkdown(text));
  } catch {
    return `<p>${escapeHtml(text)}</p>`;
  }
}
