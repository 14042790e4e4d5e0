// The last step before rendered HTML reaches the page: no scripts, styles, frames, plugins,
// forms or event handlers, no script-like links, and no pictures fetched from the web (see
// render.ts). KaTeX's MathML stays.
import DOMPurify from "dompurify";
import { isInlineImage } from "./render_rules";

const FORBID_TAGS = [
  "script", "style", "iframe", "frame", "frameset", "object", "embed", "applet",
  "form", "input", "button", "select", "option", "textarea", "link", "meta", "base",
];

let hooked = false;
function hookOnce() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      if (/^\s*https?:/i.test(href)) {
        el.setAttribute("target", "_blank");
        el.setAttribute("rel", "noopener noreferrer");
      }
    }
    if (el.tagName === "IMG" && !isInlineImage(el.getAttribute("src") ?? "")) {
      const link = el.ownerDocument.createElement("span");
      link.className = "remote-image";
      link.textContent = `🖼 ${el.getAttribute("alt") || el.getAttribute("src") || ""}`;
      el.replaceWith(link);
    }
  });
}

export function sanitizeHtml(html: string): string {
  hookOnce();
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, mathMl: true, svg: true },
    FORBID_TAGS,
    ADD_ATTR: ["target", "data-action", "data-state"],
    ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto):|data:image\/|\/local-file\/|#|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  });
}

// A stylesheet that names an outside address would be fetched when the diagram is shown.
const FETCHING_CSS = /url\s*\(\s*['"]?\s*(?!#|data:)|@import/i;

/** Diagrams: SVG only, with nothing that runs, embeds, links or fetches. Their own styles stay. */
export function sanitizeSvg(svg: string): string {
  const clean = DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ["style"],
    FORBID_TAGS: ["script", "foreignObject", "use", "image", "video", "audio", "iframe", "a"],
    RETURN_DOM_FRAGMENT: true,
  });
  if (!clean) return "";
  clean.querySelectorAll("style").forEach((style) => {
    if (FETCHING_CSS.test(style.textContent ?? "")) style.remove();
  });
  clean.querySelectorAll("[style]").forEach((el) => {
    if (FETCHING_CSS.test(el.getAttribute("style") ?? "")) el.removeAttribute("style");
  });
  const holder = document.createElement("div");
  holder.appendChild(clean);
  return holder.innerHTML;
}
