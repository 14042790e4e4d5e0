// Reading what the program stores as JSON text (a message's references, its tool steps): a
// damaged or absent text reads as nothing, and a member of the wrong type as its empty value.

/** A member read as text, "" when it is none. */
export const text = (value: unknown) => (typeof value === "string" ? value : "");
/** A member read as a finite number, 0 when it is none. */
export const number = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
export const isRecord = (value: unknown): value is Record<string, unknown> =>
  !!value && typeof value === "object" && !Array.isArray(value);

/** The list a stored text holds; none when the text is absent, damaged or holds no list. */
export function storedList(json: string | undefined | null): unknown[] {
  if (!json) return [];
  try {
    const value: unknown = JSON.parse(json);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}
