import { describe, expect, it } from "vitest";
import { audioFormat, capabilityProblem, kindOf, menuMark, mimeFor, nearContextLimit, sizeProblem } from "../src/lib/attachments";
import { nextReasoning, nextSearchMode } from "../src/lib/modes";
import { cleanReasoning, cutRepeatedTail, formatDuration, parseSources } from "../src/lib/reasoning";
import { DEFAULT_CAPABILITIES } from "../src/lib/types";

describe("reasoning display", () => {
  it.each([
    [0, "0秒"],
    [-1, "0秒"],
    [2.54, "2.5秒"],
    [59.9, "59.9秒"],
    [180, "3分"],
    [185.4, "3分5秒"],
  ])("%f seconds read %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it("cuts a 30-character block repeated at the end, both copies", () => {
    const block = "I should check this again now.";
    expect(block).toHaveLength(30);
    expect(cutRepeatedTail(`Start of thought. ${block}${block}`)).toBe("Start of thought. ");
  });

  it("leaves short and non-repeating texts alone and drops tool-call lines", () => {
    expect(cutRepeatedTail("abcabc")).toBe("abcabc");
    expect(cutRepeatedTail("a plain reasoning text without loops")).toBe("a plain reasoning text without loops");
    expect(cleanReasoning("one\n  <tool_call>{}\n</tool_call>\ntwo")).toBe("one\ntwo");
  });

  it("lists sources from a list or a results object and follows only web addresses", () => {
    const json = JSON.stringify({ results: [{ title: "a", url: " HTTPS://x.org" }, { title: "b", url: "javascript:alert(1)" }] });
    const items = parseSources(json);
    expect(items.map((i) => i.followable)).toEqual([true, false]);
    expect(parseSources('[{"title":"c","snippet":"s","url":"http://y"}]')[0]).toMatchObject({ snippet: "s", followable: true });
    expect(parseSources('{"other":1}')).toEqual([]);
    expect(parseSources("nope")).toEqual([]);
  });
});

describe("attachments", () => {
  it.each([
    [{ name: "a.PNG", type: "" }, "image"],
    [{ name: "a.bin", type: "audio/x-custom" }, "audio"],
    [{ name: "clip.mkv", type: "" }, "video"],
    [{ name: "doc", type: "application/pdf" }, "pdf"],
    [{ name: "main.rs", type: "" }, "text"],
    [{ name: "data", type: "application/json" }, "text"],
    [{ name: "x.exe", type: "application/x-msdownload" }, null],
  ])("%j is %s", (file, kind) => {
    expect(kindOf(file)?.kind ?? null).toBe(kind);
  });

  it("names the missing projector before the missing input and marks the menu", () => {
    const none = { ...DEFAULT_CAPABILITIES };
    expect(capabilityProblem("image", none)).toBe("多模态投影未加载，无法处理此类型文件");
    expect(menuMark("audio", none)).toBe("未加载mmproj");
    const vision = { ...none, mmproj_loaded: true, image_input: true };
    expect(capabilityProblem("image", vision)).toBeNull();
    expect(capabilityProblem("video", vision)).toBe("当前模型不支持视频输入");
    expect(menuMark("audio", vision)).toBe("不支持");
    expect(capabilityProblem("pdf", { ...none, text_input: false })).toBe("当前模型不支持文本文件输入");
  });

  it("refuses a 21 MiB image with its size to one decimal", () => {
    const image = kindOf({ name: "a.png", type: "image/png" })!;
    expect(sizeProblem(image, 20 * 1024 * 1024)).toBeNull();
    expect(sizeProblem(image, 21 * 1024 * 1024)).toBe("图片文件大小不能超过 20MB（当前 21.0MB）");
  });

  it("fills in MIME types and the audio format", () => {
    expect(mimeFor(kindOf({ name: "a.flac", type: "" })!, { name: "a.flac", type: "" })).toBe("audio/flac");
    expect(mimeFor(kindOf({ name: "a.mkv", type: "" })!, { name: "a.mkv", type: "" })).toBe("video/mp4");
    expect(mimeFor(kindOf({ name: "a.go", type: "" })!, { name: "a.go", type: "" })).toBe("text/plain");
    expect(audioFormat("x")).toBe("wav");
  });
});

describe("token counter", () => {
  it.each([
    [6553, 8192, false],
    [6554, 8192, true],
    [100, 0, false],
  ])("%i tokens of %i warn: %s", (tokens, size, warn) => {
    expect(nearContextLimit(tokens, size)).toBe(warn);
  });
});

describe("mode buttons", () => {
  it.each([
    ["auto", "on"],
    ["on", "off"],
    ["off", "auto"],
    ["", "auto"],
  ])("reasoning %j moves to %s", (from, to) => {
    expect(nextReasoning(from)).toBe(to);
  });

  it.each([
    ["off", "auto"],
    ["auto", "on"],
    ["on", "off"],
  ])("search mode %s moves to %s", (from, to) => {
    expect(nextSearchMode(from)).toBe(to);
  });
});
