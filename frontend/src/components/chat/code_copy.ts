// The copy control of a code block: copies the block's code and reads "已复制" for 1.5 s.

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without clipboard permission (plain browsers), a selected text field still copies.
    const field = document.createElement("textarea");
    field.value = text;
    field.style.position = "fixed";
    field.style.opacity = "0";
    document.body.appendChild(field);
    field.select();
    const ok = document.execCommand("copy");
    field.remove();
    return ok;
  }
}

export function copyCodeOnClick(event: MouseEvent) {
  const control = (event.target as HTMLElement).closest<HTMLElement>('[data-action="copy-code"]');
  if (!control) return;
  const code = control.closest(".code-block")?.querySelector("pre code")?.textContent ?? "";
  void copyText(code).then((ok) => {
    if (!ok) return;
    control.textContent = "已复制";
    setTimeout(() => (control.textContent = "复制"), 1500);
  });
}
