// Every end-to-end file saves its screenshots into one folder; it is emptied once per run, not
// per file, so one file's pictures survive the next file.
import { rmSync } from "node:fs";
import { OUT_DIR } from "./program";

export default function clearOutputFolder() {
  rmSync(OUT_DIR, { recursive: true, force: true });
}
