// The answer's markers [n] made into buttons that open reference n. Only plain text is
// touched: code, links and buttons keep their text as it is.
import { citationSegments } from "../../lib/knowledge_sources";

const SKIPPED = "code, pre, a, button, .katex, svg";

export function linkCitations(root: HTMLElement, count: number) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) =>
      node.parentElement?.closest(SKIPPED) || !/\[\d/.test(node.textContent ?? "") ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT,
  });
  const found: Text[] = [];
  while (walker.nextNode()) found.push(walker.currentNode as Text);
  for (const node of found) {
    const segments = citationSegments(node.textContent ?? "", count);
    if (!segments.some((s) => "cite" in s)) continue;
    const fragment = document.createDocumentFragment();
    for (const segment of segments) {
      if (!("cite" in segment)) {
        fragment.append(segment.text);
        continue;
      }
      const button = document.createElement("button");
      button.type = "button";
      button.className = "cite";
      button.dataset.cite = String(segment.cite);
      button.dataset.testid = "cite";
      button.title = `查看引用 ${segment.cite}`;
      button.textContent = segment.text;
      fragment.append(button);
    }
    node.replaceWith(fragment);
  }
}

/** The reference number of a click on a marker, or null. */
export function citeOf(event: MouseEvent): number | null {
  const marker = (event.target as Element | null)?.closest?.("[data-cite]");
  return marker ? Number((marker as HTMLElement).dataset.cite) : null;
}
