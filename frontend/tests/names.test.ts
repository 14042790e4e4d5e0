import { describe, expect, it } from "vitest";
import { cleanTitle, modelNameFromPath, quantLabel, shortModelName } from "../src/lib/names";
import { relativeTime } from "../src/lib/time";
import { findGuidance, guidanceText } from "../src/lib/guidance";

describe("model names", () => {
  it.each([
    ["Qwen3-4B", "Qwen3-4B"],
    ["exactly-twenty-chars", "exactly-twenty-chars"],
    ["Qwen3-Coder-30B-A3B-Instruct", "Qwen3-Coder…"], // 25+ characters, several parts
    ["DeepSeekR1Distill-Qwen14Bxx", "DeepSeekR1Distill…"], // two parts
    ["averyveryverylongmodelname", "averyveryverylongmod…"], // one part
  ])("short form of %s is %s", (name, short) => {
    expect(shortModelName(name)).toBe(short);
  });

  it.each([
    ["/m/Qwen3-4B-Instruct-Q4_K_M.gguf", "Qwen3-4B-Instruct", "Q4_K_M"],
    ["C:\\models\\phi-4-q8_0.GGUF", "phi-4", "q8_0"],
    ["models/gemma-2b-IQ3_XS.gguf", "gemma-2b", "IQ3_XS"],
    ["models/tiny-BF16.gguf", "tiny", "BF16"],
    ["models/llama-f32.gguf", "llama", "f32"],
    ["models/Q4-model.gguf", "Q4-model", ""],
    ["models/Tiny-Chat-Q4_K_M.gguf", "Tiny-Chat", "Q4_K_M"],
  ])("%s shows as %s with label %s", (path, name, label) => {
    expect(modelNameFromPath(path)).toBe(name);
    expect(quantLabel(path)).toBe(label);
  });

  it("titles lose replacement and control characters but keep text and line breaks", () => {
    expect(cleanTitle("a\uFFFDb\u0000c\u0008d\u000Be\u000Cf\u001Fg\u007Fh\ti\nj")).toBe("abcdefgh\ti\nj");
  });
});

describe("relative update times", () => {
  const now = new Date(2026, 11, 15, 12, 0, 0); // a Tuesday
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  it.each([
    [30_000, "刚刚"],
    [5 * 60_000, "5 分钟前"],
    [3 * 3600_000, "09:00"],
    [30 * 3600_000, "昨天"],
    [3 * 86400_000, "周六"],
    [10 * 86400_000, "12/5"],
  ])("%i ms ago reads %s", (ms, text) => {
    expect(relativeTime(ago(ms), now)).toBe(text);
  });
});

describe("switch failure guidance", () => {
  it.each([
    ["CUDA out of memory while allocating", "GPU 显存不足"],
    ["std::bad_alloc", "系统内存不足"],
    ["failed to load mmproj", "多模态投影模型不兼容"],
    ["model file not found", "模型文件未找到"],
    ["connect to engine failed", "服务连接失败"],
    ["prompt is too long", "上下文长度超限"],
    ["engine crashed", "推理服务崩溃"],
    ["invalid magic: bad magic", "模型文件损坏或格式不支持"],
  ])("%s → %s", (error, title) => {
    expect(findGuidance(error)?.title).toBe(title);
  });

  it("has no advice for an unknown error and numbers the suggestions", () => {
    expect(findGuidance("something else")).toBeNull();
    const text = guidanceText(findGuidance("OOM")!);
    expect(text).toBe(
      "模型加载需要的显存超过了 GPU 可用显存。\n\n修复建议：\n1. 在设置中降低 GPU 层数（n-gpu-layers）\n" +
        "2. 使用更小量化的模型版本（如 Q4_0 代替 Q8_0）\n3. 关闭其他占用 GPU 的程序\n4. 减小上下文窗口大小（context_size）",
    );
  });
});
