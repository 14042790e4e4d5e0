import { describe, expect, it } from "vitest";
import { releasePreviews, toAttachment } from "../src/components/chat/compose";
import { DEFAULT_CAPABILITIES } from "../src/lib/types";

const vision = { ...DEFAULT_CAPABILITIES, mmproj_loaded: true, image_input: true };
const file = (name: string, type: string, bytes = 4) => new File([new Uint8Array(bytes)], name, { type });

describe("adding an attachment", () => {
  it.each([
    ["a fifth image", file("e.png", "image/png"), "image", vision, 4, "最多上传 4 张图片"],
    ["a 21 MiB image", file("big.png", "image/png", 21 * 1024 * 1024), "image", vision, 0, "图片文件大小不能超过 20MB（当前 21.0MB）"],
    ["a pasted unknown file", file("tool.exe", "application/x-msdownload"), null, vision, 0, "不支持的文件类型: tool.exe"],
    ["a pasted image without a projector", file("p.png", "image/png"), null, DEFAULT_CAPABILITIES, 0, "多模态投影未加载，无法处理此类型文件"],
    ["a text file the model cannot read", file("a.md", ""), "text", { ...DEFAULT_CAPABILITIES, text_input: false }, 0, "当前模型不支持文本文件输入"],
    ["a non-image from the image picker", file("a.txt", "text/plain"), "image", vision, 0, "请选择图片文件"],
  ] as const)("refuses %s", async (_, f, picked, caps, images, warning) => {
    expect(await toAttachment(f, picked, caps, images)).toEqual({ warning });
  });
});

describe("an accepted attachment", () => {
  const caps = { ...vision, audio_input: true, video_input: true };

  it("reads a text file once into its text and keeps every other file unread for its upload", async () => {
    expect(await toAttachment(new File(["hello"], "a.md"), "text", caps, 0)).toEqual({
      attachment: { type: "text", name: "a.md", mime_type: "text/plain", data: "hello" },
    });
    const clip = file("c.wav", "audio/wav");
    expect(await toAttachment(clip, "audio", caps, 0)).toEqual({
      attachment: { type: "audio", name: "c.wav", mime_type: "audio/wav", file: clip, format: "wav" },
    });
  });

  it("previews an image by an object URL that releasePreviews revokes", async () => {
    const outcome = await toAttachment(file("p.png", "image/png"), "image", caps, 0);
    if (!("attachment" in outcome) || outcome.attachment.type !== "image") throw new Error("no image attachment");
    const preview = outcome.attachment.preview!;
    const readable = () => fetch(preview).then(() => true, () => false);
    expect(await readable()).toBe(true);
    releasePreviews([outcome.attachment]);
    expect(await readable()).toBe(false);
  });
});
