// Where the picker's models lie: the application's own models folder, or a folder of the user's
// that Quenlo uses in place (a cache, another program's folder). Only the former is Quenlo's to
// delete from, and only while the engine runs on this computer.
import type { ModelOption } from "./types";

/** The source label the program gives the application's own models folder. */
export const APP_MODELS_SOURCE = "应用模型目录";

export interface ModelGroup {
  source: string;
  models: ModelOption[];
}

/** The models by source: the application's folder first, the others in the order they come. */
export function groupBySource(models: readonly ModelOption[]): ModelGroup[] {
  const groups = new Map<string, ModelOption[]>([[APP_MODELS_SOURCE, []]]);
  for (const model of models) {
    const group = groups.get(model.source);
    if (group) group.push(model);
    else groups.set(model.source, [model]);
  }
  return [...groups].filter(([, members]) => members.length > 0).map(([source, members]) => ({ source, models: members }));
}

/** The program refuses to delete a model outside its own folder, so the page offers it only there. */
export function deletable(model: ModelOption): boolean {
  return model.source === APP_MODELS_SOURCE;
}

/** Why the picker offers no deletion of a model, or "" when it does; `localOnlyBlocked` says why
 * nothing that needs the engine on this computer is offered, or is "". */
export function deletionBlocked(model: ModelOption, localOnlyBlocked: string): string {
  return localOnlyBlocked || (deletable(model) ? "" : "该模型位于应用目录之外，请在文件管理器中删除");
}
