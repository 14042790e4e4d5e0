// The composer's two mode buttons move through their modes in a fixed cycle.

/** auto → on → off → auto; an empty setting counts as off. */
export function nextReasoning(current: string): "auto" | "on" | "off" {
  if (current === "auto") return "on";
  if (current === "on") return "off";
  return "auto";
}

/** off → auto → on → off. */
export function nextSearchMode(current: string): "off" | "auto" | "on" {
  if (current === "off") return "auto";
  if (current === "auto") return "on";
  return "off";
}

export const REASONING_TOASTS = { auto: "已切换为自动思考", on: "已开启强制深度思考", off: "已切换为快速回答（不思考）" } as const;
export const SEARCH_TOASTS = {
  off: { text: "联网搜索已关闭", ms: 2000 },
  auto: { text: "智能搜索已开启，按需自动搜索", ms: 2500 },
  on: { text: "强制搜索已开启，所有消息都将搜索", ms: 2500 },
} as const;
