// The chart's axis labels: in the page's language and number format, measured so that the axis
// is as wide as its widest label.

export const FONT = "12px system-ui, sans-serif";

/** Value-axis tick labels in the locale's format, with as many decimals as the step needs. */
export function valueTicks(splits: number[], locale: string): string[] {
  // As many decimals as the ticks have (uPlot's splits carry float noise: 12 digits are kept).
  let decimals = 0;
  for (const v of splits) {
    if (v === null || v === undefined || !Number.isFinite(v)) continue;
    const text = String(Number(v.toPrecision(12)));
    const dot = text.indexOf(".");
    if (dot >= 0 && !text.includes("e")) decimals = Math.max(decimals, text.length - dot - 1);
  }
  decimals = Math.min(decimals, 12);
  const f = new Intl.NumberFormat(locale, { maximumFractionDigits: decimals, minimumFractionDigits: 0 });
  return splits.map((v) => (v === null || v === undefined || !Number.isFinite(v) ? "" : f.format(v)));
}

/** Time-axis tick labels in the locale's format: the time, and the date under it where it changes. */
export function timeTicks(splits: number[], locale: string, span: number): string[] {
  const withSeconds = span < 600;
  const fraction = span < 10 ? { fractionalSecondDigits: 3 as const } : {};
  const time = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", ...(withSeconds ? { second: "2-digit", ...fraction } : {}), hourCycle: "h23", timeZone: "UTC" });
  const date = new Intl.DateTimeFormat(locale, { year: "numeric", month: "2-digit", day: "2-digit", timeZone: "UTC" });
  let lastDay = "";
  return splits.map((s) => {
    if (s === null || s === undefined || !Number.isFinite(s)) return "";
    const d = new Date(s * 1000);
    const day = date.format(d);
    const show = span >= 3 * 86400 ? day : day !== lastDay ? time.format(d) + "\n" + day : time.format(d);
    lastDay = day;
    return show;
  });
}

let measurer: CanvasRenderingContext2D | null = null;
/** Width in CSS pixels of the widest line of the labels, in the axis font. */
export function labelWidth(labels: string[]): number {
  if (!measurer && typeof document !== "undefined") measurer = document.createElement("canvas").getContext("2d");
  let w = 0;
  for (const l of labels)
    for (const line of String(l ?? "").split("\n")) {
      let lw = line.length * 7;
      if (measurer) {
        measurer.font = FONT;
        lw = measurer.measureText(line).width;
      }
      if (lw > w) w = lw;
    }
  return Math.ceil(w);
}
