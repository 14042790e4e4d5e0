// The rendering worker: Markdown to HTML off the page's thread. Requests carry an id that the
// answer repeats, so the page can match answers to requests.
import { renderMarkdown } from "./render";

self.onmessage = (event: MessageEvent<{ id: number; text: string }>) => {
  const { id, text } = event.data;
  try {
    (self as unknown as Worker).postMessage({ id, html: renderMarkdown(text) });
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, error: String(err) });
  }
};
