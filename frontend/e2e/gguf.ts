// Minimal GGUF headers: enough for the stand-in engine and the program to take a file as a
// model (architecture, context length, chat template) or as a projector (clip encoders).
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const STRING = 8;
const UINT32 = 4;
const BOOL = 7;

const u32 = (n: number) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
const u64 = (n: number) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
};
const str = (s: string) => {
  const bytes = Buffer.from(s, "utf8");
  return Buffer.concat([u64(bytes.length), bytes]);
};

type Value = string | number | boolean;
function entry(key: string, value: Value): Buffer {
  if (typeof value === "string") return Buffer.concat([str(key), u32(STRING), str(value)]);
  if (typeof value === "boolean") return Buffer.concat([str(key), u32(BOOL), Buffer.from([value ? 1 : 0])]);
  return Buffer.concat([str(key), u32(UINT32), u32(value)]);
}

export function writeGguf(path: string, entries: Record<string, Value>) {
  const pairs = Object.entries(entries).map(([k, v]) => entry(k, v));
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.concat([Buffer.from("GGUF"), u32(3), u64(0), u64(pairs.length), ...pairs]));
}

// A thinking model's template (the "<think>" makes the stand-in reason first).
export const THINKING_TEMPLATE =
  "{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n" +
  "{%- endfor %}<|im_start|>assistant\n<think>\n";
export const PLAIN_TEMPLATE =
  "{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n" +
  "{%- endfor %}<|im_start|>assistant\n";

export function writeModel(path: string, template: string) {
  writeGguf(path, { "general.architecture": "llama", "llama.context_length": 8192, "tokenizer.chat_template": template });
}

export function writeProjector(path: string) {
  writeGguf(path, {
    "general.architecture": "clip",
    "clip.has_vision_encoder": true,
    "clip.has_audio_encoder": false,
    "clip.has_video_encoder": false,
  });
}
