// Relative update times of the conversation list.

const WEEKDAYS = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const two = (n: number) => String(n).padStart(2, "0");

export function relativeTime(iso: string, now: Date = new Date()): string {
  const then = new Date(iso);
  if (Number.isNaN(then.getTime())) return "";
  const age = now.getTime() - then.getTime();
  if (age < MINUTE) return "刚刚";
  if (age < HOUR) return `${Math.floor(age / MINUTE)} 分钟前`;
  if (age < DAY) return `${two(then.getHours())}:${two(then.getMinutes())}`;
  if (age < 2 * DAY) return "昨天";
  if (age < 7 * DAY) return WEEKDAYS[then.getDay()];
  return `${then.getMonth() + 1}/${then.getDate()}`;
}
