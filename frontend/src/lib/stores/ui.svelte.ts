// Toasts and modal dialogs, shown by the frame; stores and views raise them through this.

export type ToastKind = "info" | "success" | "warning" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface DialogButton {
  label: string;
  value: string;
  danger?: boolean;
}

export interface Dialog {
  id: number;
  kind: "info" | "warning" | "error";
  title: string;
  text: string;
  buttons: DialogButton[];
  input?: { placeholder: string; value: string };
  resolve: (value: string | null, input?: string) => void;
}

/** What stores need to tell the user something; tests record it. */
export interface Notifier {
  toast(kind: ToastKind, text: string, ms?: number): void;
  alert(title: string, text: string, button: string): void;
}

export class UiStore implements Notifier {
  toasts = $state<Toast[]>([]);
  dialogs = $state<Dialog[]>([]);
  /** The latest shutdown:progress message once the exit has begun, else null. */
  exitMessage = $state<string | null>(null);
  private nextId = 1;

  toast(kind: ToastKind, text: string, ms = 3000) {
    const id = this.nextId++;
    this.toasts.push({ id, kind, text });
    setTimeout(() => this.dismiss(id), ms);
  }

  dismiss(id: number) {
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  /** Resolves with the pressed button's value, or null when the dialog was dismissed. */
  ask(
    kind: Dialog["kind"],
    title: string,
    text: string,
    buttons: DialogButton[],
    input?: Dialog["input"],
  ): Promise<{ value: string | null; input: string }> {
    return new Promise((done) => {
      const id = this.nextId++;
      const resolve = (value: string | null, typed = "") => {
        this.dialogs = this.dialogs.filter((d) => d.id !== id);
        done({ value, input: typed });
      };
      this.dialogs.push({ id, kind, title, text, buttons, input, resolve });
    });
  }

  alert(title: string, text: string, button: string) {
    void this.ask("error", title, text, [{ label: button, value: "ok" }]);
  }
}

export const ui = new UiStore();
