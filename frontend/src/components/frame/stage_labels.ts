// Labels of a model load's stages, in the title bar and on the splash screen.

const COMMON: Record<string, string> = {
  loading: "加载模型中...",
  waiting: "初始化模型...",
  detecting: "检测模型能力...",
  done: "加载完成",
  "vram-warning": "VRAM 不足警告，可能影响性能...",
  "spec-warning": "推测解码兼容性警告...",
};

/** The title bar's label. */
export function stageLabel(stage: string): string {
  if (stage === "preparing") return "准备切换模型...";
  return COMMON[stage] ?? "加载中...";
}

/** The splash screen's label. */
export function splashLabel(stage: string): string {
  const own: Record<string, string> = {
    idle: "初始化中...",
    preparing: "准备启动引擎...",
    failed: "加载失败",
    rolling_back: "回滚中...",
  };
  return own[stage] ?? COMMON[stage] ?? "加载中...";
}
