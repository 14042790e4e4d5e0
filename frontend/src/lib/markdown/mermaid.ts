// Diagrams: drawn when their container comes within 200 pixels of the view, by Mermaid loaded
// on first use. Mermaid measures text through the page's DOM, so it draws here rather than in
// the rendering worker. A diagram that fails keeps its source text.
import { sanitizeSvg } from "./sanitize";

type MermaidApi = typeof import("mermaid").default;
let loading: Promise<MermaidApi> | null = null;
let counter = 0;

// Labels as SVG text rather than HTML in foreign objects, which the sanitiser removes.
async function mermaid(): Promise<MermaidApi> {
  loading ??= import("mermaid").then(({ default: m }) => m);
  const m = await loading;
  const dark = document.documentElement.classList.contains("dark");
  m.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    theme: dark ? "dark" : "default",
    htmlLabels: false,
    flowchart: { htmlLabels: false },
  });
  return m;
}

// Mermaid draws through shared scratch elements, so diagrams are drawn one after another.
let queue: Promise<void> = Promise.resolve();

async function drawNow(block: HTMLElement) {
  const source = block.querySelector(".mermaid-source")?.textContent ?? "";
  try {
    const m = await mermaid();
    const { svg } = await m.render(`quenlo-diagram-${++counter}`, source);
    block.innerHTML = sanitizeSvg(svg);
    block.dataset.state = "drawn";
  } catch (err) {
    console.warn("diagram failed:", err);
    block.dataset.state = "failed";
  }
}

function draw(block: HTMLElement) {
  if (block.dataset.state !== "pending") return;
  block.dataset.state = "drawing";
  queue = queue.then(() => drawNow(block));
}

let observer: IntersectionObserver | null = null;

/** Watches the diagram containers below root; call again after its HTML changed. */
export function drawDiagrams(root: HTMLElement) {
  const blocks = root.querySelectorAll<HTMLElement>('.mermaid-block[data-state="pending"]');
  if (blocks.length === 0) return;
  if (typeof IntersectionObserver === "undefined") {
    blocks.forEach(draw);
    return;
  }
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        observer!.unobserve(e.target);
        draw(e.target as HTMLElement);
      }
    },
    { rootMargin: "200px" },
  );
  blocks.forEach((b) => observer!.observe(b));
}
