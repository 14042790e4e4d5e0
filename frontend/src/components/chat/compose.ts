// Reading picked or pasted files into attachments, with the checks of attachments.ts.
import {
  audioFormat,
  capabilityProblem,
  kindOf,
  MAX_IMAGES,
  mimeFor,
  ruleOf,
  sizeProblem,
  type Kind,
} from "../../lib/attachments";
import type { Attachment, ModelCapabilities } from "../../lib/types";

export type Outcome = { attachment: Attachment } | { warning: string };

function read(file: File, as: "dataUrl" | "text", label: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(new Error(`${label}文件读取失败，请重试`));
    reader.onabort = () => reject(new Error(`${label}文件读取已取消`));
    if (as === "text") reader.readAsText(file);
    else reader.readAsDataURL(file);
  });
}

/**
 * Checks and reads one file. `picked` is the kind whose picker was used (null for a paste);
 * `images` is the number of images already attached.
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
  const mime = mimeFor(rule, file);
  try {
    if (rule.kind === "text") {
      return { attachment: { type: "text", name: file.name, mime_type: mime, data: await read(file, "text", rule.label) } };
    }
    const dataUrl = await read(file, "dataUrl", rule.label);
    if (rule.kind === "image") return { attachment: { type: "image", name: file.name, mime_type: mime, data: dataUrl } };
    const base64 = dataUrl.slice(dataUrl.indexOf(",") + 1);
    return {
      attachment: {
        type: rule.kind,
        name: file.name,
        mime_type: mime,
        data: base64,
        ...(rule.kind === "audio" ? { format: audioFormat(file.name) } : {}),
      },
    };
  } catch (err) {
    return { warning: err instanceof Error ? err.message : `${rule.label}文件读取失败，请重试` };
  }
}
