import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig, type Plugin } from "vite";

// KaTeX's stylesheet names every font three times (woff2, woff, ttf); the window's engine reads
// woff2, so the other two would only make the program larger.
function katexWoff2Only(): Plugin {
  return {
    name: "katex-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/katex.*\.css/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, "");
    },
  };
}

// The code the window loads before the first screen; heavy modules (Markdown, KaTeX, Mermaid)
// must stay in chunks loaded on use, or the web process grows for every user.
const ENTRY_CHUNK_LIMIT = 300 * 1024;
function entryChunkBudget(): Plugin {
  return {
    name: "entry-chunk-budget",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || !chunk.isEntry) continue;
        const size = Buffer.byteLength(chunk.code);
        if (size > ENTRY_CHUNK_LIMIT) this.error(`${chunk.fileName} is ${size} bytes, over the ${ENTRY_CHUNK_LIMIT} byte budget`);
      }
    },
  };
}

// QUENLO_PAGE_OUT lets the C++ build put the page into its own build tree.
export default defineConfig({
  plugins: [svelte(), katexWoff2Only(), entryChunkBudget()],
  base: "./",
  build: {
    outDir: process.env.QUENLO_PAGE_OUT || "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 1500,
  },
  worker: { format: "es" },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
