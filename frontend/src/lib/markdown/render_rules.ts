// Rules shared by the renderer (worker) and the sanitiser (page).

// Images from the web are not loaded: a picture the answer names would be fetched as soon as
// it is shown, so an injected link could carry the chat out in its address. Pictures inside
// the answer (data URLs) and the user's own files (/local-file/) are shown.
export const isInlineImage = (src: string) => /^data:image\//i.test(src) || src.startsWith("/local-file/");

export const isWebUrl = (href: string) => /^\s*https?:/i.test(href);
