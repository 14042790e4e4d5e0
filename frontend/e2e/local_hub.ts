// A model hub on this computer for the end-to-end tests: the hub's public HTTP API (a search of
// repositories, a repository's file tree, and the resolve address of a file, which redirects) on
// one port, and the file host the redirect points to, which serves the bytes, on another. The file
// host can be made slow, so a test sees a download under way and cancels it, and it records the
// Range header of every request, so a test can tell that a download was continued.
import { createHash } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface LocalFile {
  path: string;
  bytes: Buffer;
}

export interface LocalRepository {
  id: string; // "owner/name"
  downloads: number;
  likes: number;
  /** A gated repository answers only requests that carry this token. */
  token?: string;
  files: LocalFile[];
}

export interface FileRequest {
  method: string;
  repository: string;
  path: string;
  /** The Range header as it came, or "" without one. */
  range: string;
  /** The file host is another host: the hub's token must never reach it. */
  authorization: string;
}

/** What the slow file host sends at once before it trickles, so a download shows real progress. */
const SLOW_BURST = 1024 * 1024 + 64 * 1024;
const SLOW_PIECE = 8 * 1024;
const SLOW_PAUSE_MS = 250;

export const COMMIT = "0123456789abcdef0123456789abcdef01234567";

const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

function listen(server: Server): Promise<string> {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`));
  });
}

function close(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

function json(response: ServerResponse, status: number, body: unknown) {
  const text = JSON.stringify(body);
  response.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  response.end(text);
}

export class LocalHub {
  /** When set, a file's bytes come slowly after a first burst; a request already under way stays as it began. */
  slow = false;
  readonly fileRequests: FileRequest[] = [];
  /** The Authorization headers the hub's API received (the file host's are in fileRequests). */
  readonly authorizations: string[] = [];
  /** Requests the hub had no answer for, to tell what a failing test's program asked. */
  readonly unanswered: string[] = [];
  url = "";
  private fileUrl = "";
  private readonly hub = createServer((q, r) => this.answerHub(q, r));
  private readonly files = createServer((q, r) => this.answerFile(q, r));
  private readonly repositories = new Map<string, LocalRepository>();

  constructor(repositories: LocalRepository[]) {
    for (const repository of repositories) this.repositories.set(repository.id, repository);
  }

  async start() {
    [this.url, this.fileUrl] = await Promise.all([listen(this.hub), listen(this.files)]);
  }

  async stop() {
    await Promise.all([close(this.hub), close(this.files)]);
  }

  /** The Range requests of one file's bytes (not its HEAD requests), in the order they came. */
  rangesOf(path: string): string[] {
    return this.fileRequests.filter((r) => r.method === "GET" && r.path === path).map((r) => r.range);
  }

  private file(repositoryId: string, path: string): LocalFile | undefined {
    return this.repositories.get(repositoryId)?.files.find((f) => f.path === path);
  }

  private answerHub(request: IncomingMessage, response: ServerResponse) {
    const url = new URL(request.url ?? "/", this.url);
    const segments = url.pathname.split("/").filter(Boolean).map(decodeURIComponent);
    if (request.headers.authorization) this.authorizations.push(request.headers.authorization);
    // GET /api/models?search=…&filter=gguf&sort=downloads&direction=-1&limit=N
    if (url.pathname === "/api/models") return json(response, 200, this.search(url.searchParams));
    const named = segments[0] === "api" ? `${segments[2]}/${segments[3]}` : `${segments[0]}/${segments[1]}`;
    const token = this.repositories.get(named)?.token;
    if (token && request.headers.authorization !== `Bearer ${token}`) {
      return json(response, 401, { error: "Access to this model is restricted. You must be authenticated to access it." });
    }
    // GET /api/models/{owner}/{repo}/tree/{revision}?recursive=true
    if (segments[0] === "api" && segments[1] === "models" && segments[4] === "tree") {
      const repository = this.repositories.get(`${segments[2]}/${segments[3]}`);
      if (repository) return json(response, 200, this.tree(repository));
    }
    // GET /api/models/{owner}/{repo}[/revision/{revision}]: the repository's record
    if (segments[0] === "api" && segments[1] === "models" && (segments.length === 4 || segments[4] === "revision")) {
      const repository = this.repositories.get(`${segments[2]}/${segments[3]}`);
      if (repository) return json(response, 200, this.record(repository));
    }
    // HEAD|GET /{owner}/{repo}/resolve/{revision}/{path}: a redirect to the file host
    if (segments[2] === "resolve" && segments.length >= 5) {
      const repository = `${segments[0]}/${segments[1]}`;
      const path = segments.slice(4).join("/");
      const file = this.file(repository, path);
      if (file) {
        response.writeHead(302, {
          Location: `${this.fileUrl}/${[...repository.split("/"), ...path.split("/")].map(encodeURIComponent).join("/")}`,
          "X-Repo-Commit": COMMIT,
          "X-Linked-Etag": `"${sha256(file.bytes)}"`,
          "X-Linked-Size": String(file.bytes.length),
          "Content-Length": "0",
        });
        return response.end();
      }
    }
    this.unanswered.push(`${request.method} ${request.url}`);
    json(response, 404, { error: "Repository not found" });
  }

  private search(params: URLSearchParams) {
    const words = (params.get("search") ?? "").toLowerCase();
    const limit = Number(params.get("limit") ?? 20);
    return [...this.repositories.values()]
      .filter((r) => r.id.toLowerCase().includes(words))
      .sort((a, b) => b.downloads - a.downloads)
      .slice(0, limit)
      .map((r) => ({ id: r.id, downloads: r.downloads, likes: r.likes, gated: r.token ? "manual" : false, tags: ["gguf"] }));
  }

  private tree(repository: LocalRepository) {
    const folders = new Set(repository.files.flatMap((f) => (f.path.includes("/") ? [f.path.slice(0, f.path.lastIndexOf("/"))] : [])));
    return [
      { type: "file", path: ".gitattributes", size: 1519, oid: "a".repeat(40) },
      ...[...folders].map((path) => ({ type: "directory", path, size: 0, oid: "b".repeat(40) })),
      ...repository.files.map((f) => ({
        type: "file",
        path: f.path,
        size: f.bytes.length,
        oid: "c".repeat(40),
        lfs: { oid: sha256(f.bytes), size: f.bytes.length, pointerSize: 135 },
      })),
    ];
  }

  private record(repository: LocalRepository) {
    return {
      id: repository.id,
      sha: COMMIT,
      gated: repository.token ? "manual" : false,
      downloads: repository.downloads,
      likes: repository.likes,
      tags: ["gguf"],
      siblings: [{ rfilename: ".gitattributes" }, ...repository.files.map((f) => ({ rfilename: f.path }))],
    };
  }

  /** GET|HEAD /{owner}/{repo}/{path}, with "Range: bytes=N-" answered by 206. */
  private answerFile(request: IncomingMessage, response: ServerResponse) {
    const segments = new URL(request.url ?? "/", this.fileUrl).pathname.split("/").filter(Boolean).map(decodeURIComponent);
    const repository = segments.slice(0, 2).join("/");
    const path = segments.slice(2).join("/");
    const file = this.file(repository, path);
    const range = request.headers.range ?? "";
    this.fileRequests.push({ method: request.method ?? "", repository, path, range, authorization: request.headers.authorization ?? "" });
    if (!file) return json(response, 404, { error: "Entry not found" });

    const size = file.bytes.length;
    const start = Number(/^bytes=(\d+)-$/.exec(range)?.[1] ?? 0);
    if (start >= size && size > 0) {
      response.writeHead(416, { "Content-Range": `bytes */${size}` });
      return response.end();
    }
    const headers: Record<string, string> = {
      "Content-Type": "application/octet-stream",
      "Content-Length": String(size - start),
      "Accept-Ranges": "bytes",
      ETag: `"${sha256(file.bytes)}"`,
    };
    if (range) headers["Content-Range"] = `bytes ${start}-${size - 1}/${size}`;
    response.writeHead(range ? 206 : 200, headers);
    if (request.method === "HEAD") return response.end();
    const body = file.bytes.subarray(start);
    if (!this.slow) return response.end(body);
    this.trickle(response, body);
  }

  private trickle(response: ServerResponse, body: Buffer) {
    let sent = Math.min(SLOW_BURST, body.length);
    response.write(body.subarray(0, sent));
    const timer = setInterval(() => {
      if (response.destroyed) return clearInterval(timer);
      const next = Math.min(sent + SLOW_PIECE, body.length);
      response.write(body.subarray(sent, next));
      sent = next;
      if (sent === body.length) {
        clearInterval(timer);
        response.end();
      }
    }, SLOW_PAUSE_MS);
    response.on("close", () => clearInterval(timer));
  }
}
