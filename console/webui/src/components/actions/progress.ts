import type { ActionRecord } from "../../actions/registry";

export function progressText(record: Pick<ActionRecord, "progress">): string {
  const p = record.progress;
  if (!p) return "";
  return `${p.phase || "进度"} ${p.current}/${p.total}`;
}

export function progressPercent(record: Pick<ActionRecord, "progress">): number | null {
  const p = record.progress;
  if (!p || !(p.total > 0)) return null;
  // A server reports an unknown position as -1; a negative width would be
  // dropped by the style engine and draw the bar full.
  return Math.max(0, Math.min(100, Math.round((p.current / p.total) * 100)));
}

// The bar of a card: where a running action's last event left it; full once
// it succeeded; none after a failure or a warning, which would leave it
// somewhere mid-way as if the action were still going.
export function cardPercent(record: Pick<ActionRecord, "progress" | "status" | "warning">): number | null {
  const percent = progressPercent(record);
  if (percent === null || record.status === "running") return percent;
  return record.status === "succeeded" && !record.warning ? 100 : null;
}

export function messageLine(record: ActionRecord): string {
  if (record.status === "running") {
    const last = record.events[record.events.length - 1];
    return last?.message || progressText(record) || "正在执行";
  }
  if (record.status === "failed") return record.error ?? "";
  return record.warning || record.successMessage || "操作完成";
}

// Failed and warned records always show; finished reads never; a finished
// write leaves the stack. Running ones all show, then at most the two newest
// finished.
export function toastRecords(records: Iterable<ActionRecord>): ActionRecord[] {
  const kept = [...records].filter((r) => {
    if (r.dismissed) return false;
    if (r.status === "failed" || r.warning) return true;
    if (r.kind === "read") return false;
    return r.status === "running" || r.kind === "session" || r.kind === "operation";
  });
  kept.sort((a, b) => (b.finishedAt ?? b.startedAt) - (a.finishedAt ?? a.startedAt));
  const running = kept.filter((r) => r.status === "running");
  const finished = kept.filter((r) => r.status !== "running").slice(0, 2);
  return [...running, ...finished];
}
