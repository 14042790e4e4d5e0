// For page development: serves the page from a built folder (QUENLO_E2E_PAGE_DIR, e.g.
// frontend/dist) instead of the copy compiled into the program, so page changes can be tried
// end to end without rebuilding the program. Calls, events and local files still go to it.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";

const TYPES: Record<string, string> = {
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".html": "text/html",
};

export async function servePageFrom(page: Page, dir: string) {
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/local-file/")) return route.continue();
    if (url.pathname === "/") {
      // The program's answer carries the session cookie; only its body is replaced.
      const real = await route.fetch();
      return route.fulfill({ response: real, body: readFileSync(join(dir, "index.html")), headers: { ...real.headers(), "content-type": "text/html" } });
    }
    const file = join(dir, url.pathname);
    if (!existsSync(file)) return route.continue();
    const type = TYPES[file.slice(file.lastIndexOf("."))] ?? "application/octet-stream";
    return route.fulfill({ body: readFileSync(file), headers: { "content-type": type } });
  });
}
