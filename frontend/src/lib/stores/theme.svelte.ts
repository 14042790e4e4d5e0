// Dark or light, remembered in local storage; while dark the root element has the class "dark".

export const THEME_KEY = "quenlo-theme";

export class ThemeStore {
  dark = $state(true);

  constructor(
    private storage: Pick<Storage, "getItem" | "setItem"> | null = globalThis.localStorage ?? null,
    private root: { classList: DOMTokenList } | null = globalThis.document?.documentElement ?? null,
  ) {
    this.dark = this.storage?.getItem(THEME_KEY) !== "light";
    this.apply();
  }

  toggle() {
    this.set(!this.dark);
  }

  set(dark: boolean) {
    this.dark = dark;
    this.storage?.setItem(THEME_KEY, dark ? "dark" : "light");
    this.apply();
  }

  private apply() {
    this.root?.classList.toggle("dark", this.dark);
  }
}
