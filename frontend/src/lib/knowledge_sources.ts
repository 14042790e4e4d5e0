// The knowledge-base chunks an answer was given as references: entry n - 1 is what the
// answer's marker [n] cites. Stored with the answer as JSON text; older answers have none.
import { isRecord, number, storedList, text } from "./stored_json";

export interface KnowledgeSource {
  knowledge_base: string;
  document_id: string;
  document_name: string;
  chunk_index: number; // 0-based
  score: number;
  text: string;
}

/** A document of a knowledge base, as a citation names it. */
export interface DocumentRef {
  knowledgeBase: string;
  documentId: string;
}


export function parseKnowledgeSources(json: string | undefined): KnowledgeSource[] {
  return storedList(json)
    .filter(isRecord)
    .map((entry) => ({
      knowledge_base: text(entry.knowledge_base),
      document_id: text(entry.document_id),
      document_name: text(entry.document_name),
      chunk_index: number(entry.chunk_index),
      score: number(entry.score),
      text: text(entry.text),
    }));
}

/** How a source is named in the list: its document's name (its id when it has none) and chunk. */
export function sourceLabel(source: KnowledgeSource): string {
  return `${source.document_name || source.document_id} · 分块 ${source.chunk_index + 1}`;
}

export type Segment = { text: string } | { cite: number; text: string };

/** `text` split at the markers [n] that name one of `count` references; other brackets stay text. */
export function citationSegments(text: string, count: number): Segment[] {
  const segments: Segment[] = [];
  let rest = 0;
  for (const match of text.matchAll(/\[(\d{1,3})\]/g)) {
    const n = Number(match[1]);
    if (n < 1 || n > count) continue;
    if (match.index > rest) segments.push({ text: text.slice(rest, match.index) });
    segments.push({ cite: n, text: match[0] });
    rest = match.index + match[0].length;
  }
  if (rest < text.length) segments.push({ text: text.slice(rest) });
  return segments;
}

// The document a citation asked the knowledge page to show, taken by the page when it opens.
let requested: DocumentRef | null = null;

export function requestDocument(ref: DocumentRef) {
  requested = ref;
}

export function takeRequestedDocument(): DocumentRef | null {
  const ref = requested;
  requested = null;
  return ref;
}
