// Model names and titles as the page shows them.

const MAX_NAME = 20;

/** A name of at most 20 characters, else its first hyphen-separated parts followed by "…". */
export function shortModelName(name: string): string {
  if ([...name].length <= MAX_NAME) return name;
  const parts = name.split("-");
  if (parts.length > 2) return `${parts[0]}-${parts[1]}…`;
  if (parts.length === 2) return `${parts[0]}…`;
  return [...name].slice(0, MAX_NAME).join("") + "…";
}

// A quantisation suffix: Q4_K_M, Q8_0, IQ3_XS, BF16, F16, F32 (any case).
const QUANT = String.raw`(?:Q\d+(?:_[A-Z0-9]+)+|IQ\d+_[A-Z0-9]+|BF16|F16|F32)`;
const QUANT_TAIL = new RegExp(`-${QUANT}$`, "i");
const GGUF_TAIL = /\.gguf$/i;

function fileStem(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? "";
  return last.replace(GGUF_TAIL, "");
}

/** The display name of a model file: its stem without the quantisation suffix, shortened. */
export function modelNameFromPath(path: string): string {
  return shortModelName(fileStem(path).replace(QUANT_TAIL, ""));
}

/** The quantisation label of a model file ("Q4_K_M"), or empty. */
export function quantLabel(path: string): string {
  const match = fileStem(path).match(QUANT_TAIL);
  return match ? match[0].slice(1) : "";
}

// Replacement characters and C0 controls other than tab, line feed and carriage return,
// plus DEL: left-overs of broken encodings that would show as boxes.
const TITLE_JUNK = /[\uFFFD\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

export function cleanTitle(title: string): string {
  return (title ?? "").replace(TITLE_JUNK, "");
}
