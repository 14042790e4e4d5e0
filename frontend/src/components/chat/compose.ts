// Turning picked or pasted files into attachments, with the checks of attachments.ts. Only a
// text file is read here; every other file stays a File until it is uploaded at send.
import {
  audioFormat,
  capabilityProblem,
  kindOf,
  MAX_IMAGES,
  mimeFor,
  ruleOf,
  sizeProblem,
  type Kind,
  type PendingAttachment,
} from "../../lib/attachments";
import type { ModelCapabilities } from "../../lib/types";

export type Outcome = { attachment: PendingAttachment } | { warning: string };

/**
 * Checks one file and makes its attachment. `picked` is the kind whose picker was used (null for
 * a paste); `images` is the number of images already attached. An image's preview is an object
 * URL: release it with releasePreviews.
 */
export async function toAttachment(
  file: File,
  picked: Kind | null,
  caps: ModelCapabilities,
  images: number,
): Promise<Outcome> {
  const rule = picked && picked !== "image" ? ruleOf(picked) : kindOf(file);
  if (!rule) return { warning: `不支持的文件类型: ${file.name}` };
  if (picked === "image" && !file.type.startsWith("image/") && rule.kind !== "image") return { warning: "请选择图片文件" };
  const problem = capabilityProblem(rule.kind, caps);
  if (problem) return { warning: problem };
  if (rule.kind === "image" && images >= MAX_IMAGES) return { warning: "最多上传 4 张图片" };
  const tooBig = sizeProblem(rule, file.size);
  if (tooBig) return { warning: tooBig };
  const named = { name: file.name, mime_type: mimeFor(rule, file) };
  switch (rule.kind) {
    case "text":
      try {
        return { attachment: { type: "text", ...named, data: await file.text() } };
      } catch {
        return { warning: `${rule.label}文件读取失败，请重试` };
      }
    case "image":
      return { attachment: { type: "image", ...named, file, preview: URL.createObjectURL(file) } };
    case "audio":
      return { attachment: { type: "audio", ...named, file, format: audioFormat(file.name) } };
    default:
      return { attachment: { type: rule.kind, ...named, file } };
  }
}

export function releasePreviews(attachments: Iterable<PendingAttachment>) {
  for (const a of attachments) if (a.type !== "text" && a.preview) URL.revokeObjectURL(a.preview);
}
