// Explanations for a failed model load, matched on the error text; the first row that matches wins.

export interface Guidance {
  title: string;
  description: string;
  suggestions: string[];
}

interface Row extends Guidance {
  pattern: RegExp;
}

const ROWS: Row[] = [
  {
    pattern: /显存不足|out of memory|OOM|CUDA out of memory|CUDA error|VRAM|gpu.*memory|failed to allocate cuda/i,
    title: "GPU 显存不足",
    description: "模型加载需要的显存超过了 GPU 可用显存。",
    suggestions: [
      "在设置中降低 GPU 层数（n-gpu-layers）",
      "使用更小量化的模型版本（如 Q4_0 代替 Q8_0）",
      "关闭其他占用 GPU 的程序",
      "减小上下文窗口大小（context_size）",
    ],
  },
  {
    pattern: /内存不足|bad allocation|cannot allocate memory|mmap failed|std::bad_alloc|memory allocation failed/i,
    title: "系统内存不足",
    description: "系统物理内存不足以加载模型，可能是内存不足或交换空间不够。",
    suggestions: [
      "关闭其他占用内存的程序",
      "增加系统虚拟内存（交换空间）",
      "使用更小量化的模型版本",
      "在设置中启用 --mmap（内存映射加载）",
    ],
  },
  {
    pattern: /mmproj|projector|clip\.has_vision|vision_encoder/i,
    title: "多模态投影模型不兼容",
    description: "mmproj 文件与当前 llama-server 版本或模型不兼容。",
    suggestions: [
      "更新 llama-server 到最新版本",
      "确认 mmproj 文件与模型版本匹配",
      "暂时不使用多模态功能（已自动降级为纯文本）",
    ],
  },
  {
    pattern: /model.*not found|file.*not found|no such file|cannot find model/i,
    title: "模型文件未找到",
    description: "指定的模型文件路径不存在或无法访问。",
    suggestions: [
      "检查 models/ 目录下是否有对应的 GGUF 文件",
      "在设置中重新选择模型路径",
      "确认文件没有被杀毒软件隔离",
    ],
  },
  {
    pattern: /connection refused|connect.*failed|ECONNREFUSED|timeout|timed out/i,
    title: "服务连接失败",
    description: "无法连接到本地推理服务，可能是服务未启动或端口被占用。",
    suggestions: [
      "重启Quenlo应用",
      "检查端口 8080 是否被其他程序占用",
      "查看任务管理器中 llama-server 进程是否正常运行",
    ],
  },
  {
    pattern: /context.*size|context.*overflow|exceed.*context|prompt.*too.*long/i,
    title: "上下文长度超限",
    description: "对话内容或附件超过了模型的上下文窗口大小。",
    suggestions: [
      "在设置中增大上下文窗口大小（context_size）",
      "减少对话历史或开启上下文移位",
      "缩短上传的文件内容",
      "减少附件数量",
    ],
  },
  {
    pattern: /crash|segfault|signal|killed|abort/i,
    title: "推理服务崩溃",
    description: "llama-server 进程异常退出，可能是模型不兼容或硬件问题。",
    suggestions: [
      "更新 llama-server 和 CUDA 驱动到最新版本",
      "尝试使用不同量化版本的模型",
      "检查 GPU 驱动是否正常",
      "查看日志获取详细崩溃信息",
    ],
  },
  {
    pattern: /invalid.*model|corrupt|bad.*magic|unknown.*format/i,
    title: "模型文件损坏或格式不支持",
    description: "GGUF 文件可能已损坏或格式不被当前版本支持。",
    suggestions: ["重新下载模型文件", "确认文件是有效的 GGUF 格式", "更新 llama-server 到支持该格式的版本"],
  },
];

export function findGuidance(error: string): Guidance | null {
  const row = ROWS.find((r) => r.pattern.test(error));
  return row ? { title: row.title, description: row.description, suggestions: row.suggestions } : null;
}

/** The dialog text: description, a blank line, "修复建议：" and numbered suggestions. */
export function guidanceText(g: Guidance): string {
  const numbered = g.suggestions.map((s, i) => `${i + 1}. ${s}`);
  return [g.description, "", "修复建议：", ...numbered].join("\n");
}
