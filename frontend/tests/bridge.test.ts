import { afterEach, describe, expect, it, vi } from "vitest";
import { call, upload } from "../src/lib/bridge";

function answer(status: number, body: string) {
  const fetchMock = vi.fn(async () => new Response(body, { status }));
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

afterEach(() => vi.unstubAllGlobals());

describe("bridge calls", () => {
  it("posts the method and its arguments and resolves with the result", async () => {
    const fetchMock = answer(200, '{"result":{"id":"c1"}}');
    await expect(call("GetMessages", "c1")).resolves.toEqual({ id: "c1" });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/call");
    expect(JSON.parse(String(init.body))).toEqual({ method: "GetMessages", args: ["c1"] });
  });

  it.each([
    [200, '{"error":"应用未就绪。"}', "应用未就绪。"],
    [401, "unauthorized", "unauthorized"],
    [500, "", "Bad: status 500"],
  ])("status %i with %j rejects with %j", async (status, body, text) => {
    answer(status, body);
    await expect(call("Bad")).rejects.toThrow(text);
  });
});

/** Stands in for the browser's XMLHttpRequest; the test answers or fails the last one made. */
class FakeXhr {
  static last: FakeXhr;
  opened: [string, string] | null = null;
  headers: Record<string, string> = {};
  body: unknown;
  status = 0;
  responseText = "";
  upload: { onprogress: ((e: { loaded: number }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  constructor() {
    FakeXhr.last = this;
  }
  open(method: string, url: string) {
    this.opened = [method, url];
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  send(body: unknown) {
    this.body = body;
  }
  abort() {
    this.onabort?.();
  }
  answer(status: number, text: string) {
    this.status = status;
    this.responseText = text;
    this.onload?.();
  }
}

describe("uploads", () => {
  const file = new Blob([new Uint8Array(1000)]);
  const start = (options = {}) => {
    vi.stubGlobal("XMLHttpRequest", FakeXhr);
    return upload(file, options);
  };

  it("posts the raw bytes, reports the bytes sent and resolves with the program's id", async () => {
    const progress: Array<[number, number]> = [];
    const sending = start({ onProgress: (sent: number, total: number) => progress.push([sent, total]) });
    const xhr = FakeXhr.last;
    expect(xhr.opened).toEqual(["POST", "/api/upload"]);
    expect(xhr.headers).toEqual({ "Content-Type": "application/octet-stream" });
    expect(xhr.body).toBe(file);
    xhr.upload.onprogress!({ loaded: 400 });
    xhr.upload.onprogress!({ loaded: 1000 });
    xhr.answer(200, '{"result":{"upload_id":"0123456789abcdef0123456789abcdef","size":1000}}');
    await expect(sending).resolves.toEqual({ upload_id: "0123456789abcdef0123456789abcdef", size: 1000 });
    expect(progress).toEqual([
      [400, 1000],
      [1000, 1000],
    ]);
  });

  it.each([
    [413, '{"error":"文件大小超过限制（最大 200 MB）"}', "文件大小超过限制（最大 200 MB）"],
    // The HTTP server refuses by the length alone, with no body of the program's.
    [413, "", "文件大小超过限制（最大 200 MB）"],
    [415, '{"error":"Content-Type must be application/octet-stream"}', "Content-Type must be application/octet-stream"],
    [401, "unauthorized", "程序未能接收文件（HTTP 401）：unauthorized"],
    [500, "", "程序未能接收文件（HTTP 500）"],
    [200, '{"result":null}', "程序未能接收文件（HTTP 200）"],
  ])("status %i with %j rejects with %j", async (status, body, text) => {
    const sending = start();
    FakeXhr.last.answer(status, body);
    await expect(sending).rejects.toThrow(text);
  });

  it("a lost connection rejects with a readable text", async () => {
    const sending = start();
    FakeXhr.last.onerror!();
    await expect(sending).rejects.toThrow("无法连接到程序，文件未能发送");
  });

  it("aborts the request when the signal fires, and sends nothing for a signal fired before", async () => {
    const controller = new AbortController();
    const sending = start({ signal: controller.signal });
    const xhr = FakeXhr.last;
    controller.abort();
    await expect(sending).rejects.toMatchObject({ name: "AbortError" });
    await expect(start({ signal: controller.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(FakeXhr.last).toBe(xhr);
  });
});
