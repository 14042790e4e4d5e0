// Published sampling parameters per model family, offered on the settings page for the loaded
// model. A row fits a model when every hyphen-separated part of its key occurs in the model's
// lower-cased name; longer keys are tried first so a fine-tune's row beats its base model's.

export interface SamplingValues {
  temperature: number;
  top_p: number;
  top_k: number;
  context_size: number;
  repeat_penalty: number;
}

export interface ReferenceRow {
  key: string;
  name: string;
  plain: SamplingValues;
  /** The values for answering with reasoning, where the family publishes them. */
  thinking?: SamplingValues;
  lines: string[];
  note: string;
}

/** What the page suggests when no row fits the loaded model. */
export const FALLBACK_VALUES: SamplingValues = { temperature: 0.6, top_p: 0.95, top_k: 20, context_size: 8192, repeat_penalty: 1 };

type Family = {
  keys: string[];
  names: string[];
  plain: [number, number, number];
  thinking?: [number, number, number];
  context: number;
  repeat: number;
  note: string;
};

const values = ([temperature, top_p, top_k]: [number, number, number], context: number, repeat: number): SamplingValues => ({
  temperature,
  top_p,
  top_k,
  context_size: context,
  repeat_penalty: repeat,
});

const QWEN_NOTE = "思考模式与非思考模式使用不同的采样参数；不建议使用贪心解码。";
const FAMILIES: Family[] = [
  { keys: ["qwen3.5-9b"], names: ["Qwen3.5-9B"], plain: [0.7, 0.8, 20], thinking: [1, 0.95, 20], context: 32768, repeat: 1, note: QWEN_NOTE },
  { keys: ["qwen3.5-9b-deepseek"], names: ["Qwen3.5-9B-DeepSeek-V4-Flash"], plain: [0.7, 0.8, 20], thinking: [1, 0.95, 20], context: 32768, repeat: 1, note: QWEN_NOTE },
  { keys: ["qwen3.5-9b-glm"], names: ["Qwen3.5-9B-GLM5.1-Distill-v1"], plain: [0.7, 0.8, 20], thinking: [1, 0.95, 20], context: 32768, repeat: 1, note: QWEN_NOTE },
  { keys: ["qwen3.6"], names: ["Qwen3.6-35B-A3B"], plain: [0.7, 0.8, 20], thinking: [1, 0.95, 20], context: 32768, repeat: 1, note: QWEN_NOTE },
  {
    keys: ["gemma-4-e2b", "gemma-4-e4b", "gemma-4-12b", "gemma-4-26b", "gemma-4-31b"],
    names: ["Gemma4-E2B", "Gemma4-E4B", "Gemma4-12B", "Gemma4-26B-A4B", "Gemma4-31B"],
    plain: [1, 0.95, 64],
    thinking: [1, 0.95, 64],
    context: 32768,
    repeat: 1,
    note: "Gemma 官方推荐温度 1.0，思考与非思考模式参数相同。",
  },
  { keys: ["gemma-2"], names: ["Gemma 2"], plain: [1, 0.95, 64], context: 8192, repeat: 1, note: "Gemma 2 训练上下文为 8K。" },
  {
    keys: ["llama-3.1-8b", "llama-3.1-70b", "llama-3.3-70b"],
    names: ["Llama 3.1 8B", "Llama 3.1 70B", "Llama 3.3 70B"],
    plain: [0.6, 0.9, 40],
    context: 8192,
    repeat: 1.1,
    note: "轻微的重复惩罚可减少长回答中的重复。",
  },
  {
    keys: ["llama-4-scout", "llama-4-maverick"],
    names: ["Llama 4 Scout", "Llama 4 Maverick"],
    plain: [0.6, 0.9, 40],
    thinking: [0.8, 0.95, 40],
    context: 32768,
    repeat: 1,
    note: "长上下文会显著增加显存占用，按需调整。",
  },
  {
    keys: ["deepseek-r1", "deepseek-r1-distill", "deepseek-v3"],
    names: ["DeepSeek-R1", "DeepSeek-R1-Distill", "DeepSeek-V3"],
    plain: [0.6, 0.95, 20],
    thinking: [0.6, 0.95, 20],
    context: 32768,
    repeat: 1,
    note: "官方建议温度 0.5–0.7，避免无尽重复或语无伦次。",
  },
  { keys: ["mistral-7b"], names: ["Mistral 7B"], plain: [0.7, 0.9, 40], context: 8192, repeat: 1.1, note: "较小模型适合较低温度。" },
  { keys: ["mistral-small"], names: ["Mistral Small"], plain: [0.7, 0.9, 40], thinking: [0.8, 0.95, 40], context: 32768, repeat: 1, note: "推理版本建议略高的温度。" },
  { keys: ["phi-4"], names: ["Phi-4"], plain: [0.7, 0.9, 40], context: 16384, repeat: 1, note: "Phi-4 训练上下文为 16K。" },
  { keys: ["phi-4-reasoning"], names: ["Phi-4-Reasoning"], plain: [0.8, 0.95, 40], thinking: [0.8, 0.95, 40], context: 16384, repeat: 1, note: "推理模型会输出较长的思考过程。" },
  { keys: ["qwen2.5"], names: ["Qwen2.5"], plain: [0.7, 0.9, 40], context: 32768, repeat: 1, note: "通用对话参数。" },
  { keys: ["qwen2.5-coder"], names: ["Qwen2.5-Coder"], plain: [0.2, 0.9, 40], context: 32768, repeat: 1, note: "写代码时低温度更稳定。" },
  { keys: ["yi-1.5"], names: ["Yi-1.5"], plain: [0.6, 0.9, 40], context: 4096, repeat: 1, note: "Yi-1.5 默认上下文为 4K。" },
];

function displayLines(row: Omit<ReferenceRow, "lines">): string[] {
  const line = (label: string, v: SamplingValues) =>
    `${label}：temperature=${v.temperature}, top_p=${v.top_p}, top_k=${v.top_k}, repeat_penalty=${v.repeat_penalty}`;
  const lines = [line("非思考模式", row.plain)];
  if (row.thinking) lines.push(line("思考模式", row.thinking));
  lines.push(`推荐上下文：${row.plain.context_size} tokens`);
  return lines;
}

export const REFERENCE_ROWS: ReferenceRow[] = FAMILIES.flatMap((family) =>
  family.keys.map((key, i) => {
    const row = {
      key,
      name: family.names[i],
      plain: values(family.plain, family.context, family.repeat),
      thinking: family.thinking ? values(family.thinking, family.context, family.repeat) : undefined,
      note: family.note,
    };
    return { ...row, lines: displayLines(row) };
  }),
);

// Sorted once: longest key first, table order among equals.
const BY_LENGTH = [...REFERENCE_ROWS].sort((a, b) => b.key.length - a.key.length);

export function findReference(modelName: string): ReferenceRow | null {
  const name = modelName.toLowerCase();
  if (!name) return null;
  return BY_LENGTH.find((row) => row.key.split("-").every((part) => name.includes(part))) ?? null;
}

/** The variant to apply: the reasoning one when thinking is on and the row has one. */
export function referenceValues(row: ReferenceRow | null, thinking: boolean): SamplingValues {
  if (!row) return FALLBACK_VALUES;
  return thinking && row.thinking ? row.thinking : row.plain;
}
