import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page benchmark (bench/page_bench.ts): a measuring script run by vitest for its TypeScript.
export default defineConfig({
  test: {
    dir: fileURLToPath(new URL("../bench", import.meta.url)),
    include: ["page_bench.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
  server: { fs: { allow: [".."] } },
});
