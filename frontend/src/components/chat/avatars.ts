// Built-in avatars, drawn inline so they need no file.
const svg = (body: string) => `data:image/svg+xml;utf8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">${body}</svg>`)}`;

export const DEFAULT_USER_AVATAR = svg('<circle cx="16" cy="16" r="16" fill="#8b95a7"/><circle cx="16" cy="13" r="6" fill="#fff"/><path d="M6 27c2-6 6-8 10-8s8 2 10 8" fill="#fff"/>');
export const DEFAULT_AI_AVATAR = svg('<circle cx="16" cy="16" r="16" fill="#4f6ef7"/><text x="16" y="22" font-size="17" font-family="sans-serif" font-weight="700" text-anchor="middle" fill="#fff">Q</text>');

/** A configured avatar: a data URL as it is, a file path through the local-file route. */
export function avatarUrl(configured: string, fallback: string): string {
  if (!configured) return fallback;
  return configured.startsWith("data:") ? configured : `/local-file/${encodeURIComponent(configured)}`;
}
