import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";

// QUENLO_PAGE_OUT lets the C++ build put the page into its own build tree.
export default defineConfig({
  plugins: [svelte()],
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
