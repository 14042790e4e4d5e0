// The context-length slider's stops. The program refuses a context above 131072 tokens, so the
// slider never offers the stop above it.
export const MAX_CONTEXT = 131072;

const ALL_STOPS = [2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144];
export const CONTEXT_STOPS = ALL_STOPS.filter((n) => n <= MAX_CONTEXT);

/** Index of the stop nearest to a value; the first one on a tie. */
export function nearestStop(value: number): number {
  let best = 0;
  for (let i = 1; i < CONTEXT_STOPS.length; i++) {
    if (Math.abs(CONTEXT_STOPS[i] - value) < Math.abs(CONTEXT_STOPS[best] - value)) best = i;
  }
  return best;
}

/** A token count as the page shows it: 512, 9.8K, 128K, 1M. */
export function formatTokens(n: number): string {
  if (n < 1024) return String(n);
  const k = n / 1024;
  if (k >= 1024) return `${trimDecimal(k / 1024)}M`;
  if (k >= 100) return `${Math.round(k)}K`;
  return `${trimDecimal(k)}K`;
}

function trimDecimal(x: number): string {
  return String(Math.round(x * 10) / 10);
}
