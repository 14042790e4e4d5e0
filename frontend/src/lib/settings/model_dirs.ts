// The extra model folders of the settings page: a typed or proposed folder joins the list once.
// Whether the folder exists and holds models is the program's to say when it saves the list.

export type ModelDirsEdit = { dirs: string[] } | { problem: string };

/** The path without surrounding blanks or a trailing separator, so one folder is listed once. */
function normalised(path: string): string {
  const trimmed = path.trim();
  const bare = trimmed.replace(/[\\/]+$/, "");
  return bare === "" ? trimmed : bare;
}

export function withModelDir(dirs: readonly string[], typed: string): ModelDirsEdit {
  const path = normalised(typed);
  if (path === "") return { problem: "请输入文件夹路径" };
  if (dirs.includes(path)) return { problem: "该文件夹已在列表中" };
  return { dirs: [...dirs, path] };
}

export function withoutModelDir(dirs: readonly string[], path: string): string[] {
  return dirs.filter((dir) => dir !== path);
}
