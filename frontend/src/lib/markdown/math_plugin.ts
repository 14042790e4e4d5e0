// $…$ (inline), $$…$$ (display, inline or on lines of its own) for markdown-it, drawn by KaTeX.
import katex from "katex";
import type { MarkdownIt, StateBlock, StateInline } from "markdown-it";

function tex(source: string, displayMode: boolean): string {
  try {
    return katex.renderToString(source, { displayMode, throwOnError: false, output: "htmlAndMathml" });
  } catch {
    return `<code class="math-error">${escapeHtml(source)}</code>`;
  }
}

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

function inlineMath(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  if (src[start] !== "$") return false;
  const display = src[start + 1] === "$";
  const marker = display ? "$$" : "$";
  const from = start + marker.length;
  let end = src.indexOf(marker, from);
  // A backslash-escaped dollar does not close.
  while (end > 0 && src[end - 1] === "\\") end = src.indexOf(marker, end + 1);
  if (end < 0 || end === from) return false;
  if (!silent) {
    const token = state.push(display ? "math_display_inline" : "math_inline", "math", 0);
    token.content = src.slice(from, end);
  }
  state.pos = end + marker.length;
  return true;
}

function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const first = state.src.slice(state.bMarks[startLine] + state.tShift[startLine], state.eMarks[startLine]).trim();
  if (!first.startsWith("$$")) return false;
  let content = first.slice(2);
  let line = startLine;
  let closed = content.trimEnd().endsWith("$$") && content.trim().length >= 2;
  if (closed) content = content.trimEnd().slice(0, -2);
  while (!closed && ++line < endLine) {
    const text = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
    if (text.trimEnd().endsWith("$$")) {
      content += "\n" + text.trimEnd().slice(0, -2);
      closed = true;
    } else {
      content += "\n" + text;
    }
  }
  if (!closed) return false;
  if (silent) return true;
  const token = state.push("math_block", "math", 0);
  token.block = true;
  token.content = content.trim();
  token.map = [startLine, line + 1];
  state.line = line + 1;
  return true;
}

export const mathPlugin = (md: MarkdownIt) => {
  md.inline.ruler.before("escape", "math_inline", inlineMath);
  md.block.ruler.before("fence", "math_block", blockMath, { alt: ["paragraph", "reference", "blockquote", "list"] });
  md.renderer.rules.math_inline = (tokens, i) => tex(tokens[i].content, false);
  md.renderer.rules.math_display_inline = (tokens, i) => tex(tokens[i].content, true);
  md.renderer.rules.math_block = (tokens, i) => `<div class="math-block">${tex(tokens[i].content, true)}</div>\n`;
};
