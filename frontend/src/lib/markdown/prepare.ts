// Puts the maths of a model's answer into the one form the Markdown parser reads ($…$ inline,
// $$…$$ display) without touching code, and keeps amounts of money as text: models write
// \(…\), \[…\], $…$ and "$5 and $10" freely and mix them with code.

const HOLE = "\u0000";
const hole = (kind: string, n: number) => `${HOLE}${kind}${n}${HOLE}`;
const HOLE_RE = (kind: string) => new RegExp(`${HOLE}${kind}(\\d+)${HOLE}`, "g");

class Holes {
  private items: string[] = [];
  constructor(private kind: string) {}
  put(text: string): string {
    this.items.push(text);
    return hole(this.kind, this.items.length - 1);
  }
  restore(text: string, map: (item: string) => string = (s) => s): string {
    // Formulas may hold code holes and the other way round; restore until nothing is left.
    let out = text;
    for (let guard = 0; guard < 4 && out.includes(`${HOLE}${this.kind}`); guard++) {
      out = out.replace(HOLE_RE(this.kind), (_, n) => map(this.items[Number(n)]));
    }
    return out;
  }
}

const QUOTE = /^(\s*>\s?)+/;
// A character that makes a dollar part of a word, a number or another dollar.
const WORDISH = /[A-Za-z0-9_$-]/;

function stripQuotes(text: string): { lines: string[]; quotes: string[] } {
  const quotes: string[] = [];
  const lines = text.split("\n").map((line) => {
    const q = line.match(QUOTE)?.[0] ?? "";
    quotes.push(q);
    return line.slice(q.length);
  });
  return { lines, quotes };
}

function restoreQuotes(text: string, quotes: string[]): string {
  const lines = text.split("\n");
  if (lines.length === quotes.length) return lines.map((l, i) => quotes[i] + l).join("\n");
  const common = quotes.every((q) => q === quotes[0]) ? quotes[0] : "";
  return lines.map((l) => common + l).join("\n");
}

/** \[…\] inside a line: inline when text follows it, else a display block on its own lines. */
function placeDisplayBrackets(line: string): string {
  return line.replace(/\\\[([\s\S]+?)\\\]/g, (whole, body: string, at: number, all: string) => {
    const after = all.slice(at + whole.length).trim();
    const before = all.slice(0, at).trim();
    if (after) return `\\(${body}\\)`;
    return before ? `\n\\[${body}\\]\n` : whole;
  });
}

/** Single-dollar pairs of one line become formulas unless they read as money. */
function protectDollarPairs(line: string, formulas: Holes): string {
  let out = "";
  let i = 0;
  while (i < line.length) {
    const open = line.indexOf("$", i);
    if (open < 0) break;
    const close = line.indexOf("$", open + 1);
    const before = open > 0 ? line[open - 1] : "";
    if (close < 0) break;
    const body = line.slice(open + 1, close);
    const after = line[close + 1] ?? "";
    const money = /\d/.test(body[0] ?? "") && (WORDISH.test(after) || /\s/.test(line[close - 1]));
    if ((before && WORDISH.test(before)) || body.length === 0 || money) {
      out += line.slice(i, open + 1);
      i = open + 1;
      continue;
    }
    out += line.slice(i, open) + formulas.put(`$${body}$`);
    i = close + 1;
  }
  return out + line.slice(i);
}

export function prepareMarkdown(text: string): string {
  const { lines, quotes } = stripQuotes(text);
  let body = lines.join("\n");

  const code = new Holes("C");
  body = body.replace(/(^|\n)(```|~~~)[^\n]*\n[\s\S]*?(\n\2[^\n]*(?=\n|$)|$)/g, (m, lead: string) => lead + code.put(m.slice(lead.length)));
  body = body.replace(/(`+)[^`\n][\s\S]*?\1/g, (m) => code.put(m));

  body = body.split("\n").map(placeDisplayBrackets).join("\n");

  const formulas = new Holes("M");
  body = body.replace(/\$\$[\s\S]+?\$\$/g, (m) => formulas.put(m));
  body = body.replace(/\\\[[\s\S]+?\\\]/g, (m) => formulas.put(m));
  body = body.replace(/\\\([\s\S]+?\\\)/g, (m) => formulas.put(m));
  body = body
    .split("\n")
    .map((line) => protectDollarPairs(line, formulas).replace(/(?<!\\)\$(?=\d)/g, "\\$"))
    .join("\n");

  body = formulas.restore(body, (f) => {
    if (f.startsWith("\\(")) return `$${f.slice(2, -2)}$`;
    if (f.startsWith("\\[")) return `$$${f.slice(2, -2)}$$`;
    if (f.startsWith("$$") && f.includes("\\\\")) return `\n$$\n${f.slice(2, -2).trim()}\n$$\n`;
    return f;
  });
  body = code.restore(body);
  return restoreQuotes(body, quotes);
}
