// The RPC workers of the settings page: "host:port" addresses the local engine offloads to. The
// page checks a typed address by the rule the program saves by, so a refusal names the problem
// before the save: the host has no '[', ']', ':', ',', '/' or space (the engine cannot use IPv6
// worker addresses), and the port is 1-65535.

export type WorkersEdit = { workers: string[] } | { problem: string };

const PORT_DIGITS = /^\d{1,5}$/;

/** What is wrong with an address, or "" when the program takes it. */
export function workerAddressProblem(address: string): string {
  const colon = address.lastIndexOf(":");
  if (colon <= 0) return "格式应为 主机:端口";
  const host = address.slice(0, colon);
  const port = address.slice(colon + 1);
  if (!PORT_DIGITS.test(port) || Number(port) < 1 || Number(port) > 65535) return "端口应为 1–65535 之间的数字";
  if (host.includes("[")) return "引擎不支持 IPv6 工作节点地址，请使用主机名或 IPv4 地址";
  return /[\]:/ ,]/.test(host) ? "主机名不能包含冒号、逗号、斜杠或空格" : "";
}

export function withWorker(workers: readonly string[], typed: string): WorkersEdit {
  const address = typed.trim();
  if (address === "") return { problem: "请输入 主机:端口" };
  const problem = workerAddressProblem(address);
  if (problem) return { problem };
  if (workers.includes(address)) return { problem: "该工作节点已在列表中" };
  return { workers: [...workers, address] };
}

export function withoutWorker(workers: readonly string[], address: string): string[] {
  return workers.filter((worker) => worker !== address);
}
