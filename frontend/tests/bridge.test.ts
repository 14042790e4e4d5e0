import { afterEach, describe, expect, it, vi } from "vitest";
import { call } from "../src/lib/bridge";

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
