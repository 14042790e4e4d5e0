// Window controls of the desktop shell. They are calls like every other; in a plain browser
// (headless runs) the application has no window and the calls fail quietly.
import type { Bridge } from "./bridge";

async function quiet<T>(promise: Promise<T>, fallback: T): Promise<T> {
  try {
    return await promise;
  } catch {
    return fallback;
  }
}

export function createWindowControls(b: Bridge) {
  return {
    minimise: () => quiet(b.call("WindowMinimise"), undefined),
    toggleMaximise: () => quiet(b.call("WindowToggleMaximise"), undefined),
    isMaximised: async () => (await quiet(b.call<{ maximised?: boolean } | null>("WindowState"), null))?.maximised ?? false,
    hide: () => quiet(b.call("WindowHide"), undefined),
    /** Lets the window manager move the window with the pointer that is down. */
    startDrag: () => quiet(b.call("WindowStartDrag"), undefined),
  };
}

export type WindowControls = ReturnType<typeof createWindowControls>;
