// Amounts as the page writes them: file sizes, download speeds, time left and large counts.

const UNITS = ["B", "KB", "MB", "GB", "TB"];
const MB = 1024 * 1024;

/** Few digits, without a trailing ".0": 0.05, 1.2, 12.3, 123. */
function digits(value: number): string {
  const decimals = value >= 100 ? 0 : value >= 1 ? 1 : 2;
  return String(Number(value.toFixed(decimals)));
}

/** 1288490189 → "1.2 GB"; binary steps, as file managers show them. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${digits(value)} ${UNITS[unit]}`;
}

/** Always in MB/s, so the number of a running download is read at a glance; "" when unknown. */
export function formatSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "";
  return `${digits(bytesPerSecond / MB)} MB/s`;
}

/** Time left, rounded up: "约 40 秒", "约 3 分钟", "约 2 小时 5 分钟"; "" when unknown (-1). */
export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 1) return "即将完成";
  if (seconds < 60) return `约 ${Math.ceil(seconds)} 秒`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `约 ${minutes} 分钟`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `约 ${hours} 小时 ${rest} 分钟` : `约 ${hours} 小时`;
}

/** 9876 → "9876", 123456 → "12.3万", 250000000 → "2.5亿". */
export function formatCount(n: number): string {
  if (!Number.isFinite(n) || n < 10_000) return String(Math.max(0, Math.round(n || 0)));
  if (n < 100_000_000) return `${Number((n / 10_000).toFixed(1))}万`;
  return `${Number((n / 100_000_000).toFixed(1))}亿`;
}

/** Whole percent of done in total, never 100 before the end; 0 when the total is unknown. */
export function percentOf(done: number, total: number): number {
  if (!(total > 0) || !(done > 0)) return 0;
  if (done >= total) return 100;
  return Math.min(99, Math.floor((done / total) * 100));
}
