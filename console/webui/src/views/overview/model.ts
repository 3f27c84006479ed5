// What the device overview shows, worked out from the data the root holds.
import type { DeviceSummary, GlobalSettings, ProjectEntry } from "../../app/model";
import { pullSummary, type PullResult } from "../../lib/messages";

export interface OverviewTile {
  label: string;
  value: string;
  detail: string;
  tone?: "good" | "warn" | "bad";
}

export function hasError(p: ProjectEntry): boolean {
  return typeof p.Error === "string" && p.Error !== "";
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function overviewTiles(summary: DeviceSummary | null, settings: GlobalSettings | null): OverviewTile[] {
  const projects = summary?.Projects ?? [];
  const initialised = projects.filter((p) => p.Initialized === true).length;
  const failing = projects.filter(hasError).length;
  const connected = summary?.RepoConnected === true;
  const ides = texts(settings?.EffectiveIDEs);
  const idle = typeof settings?.ServerIdleTimeout === "string" ? settings.ServerIdleTimeout : "";
  return [
    {
      label: "私仓",
      value: connected ? "已连接" : "未连接",
      detail: summary?.RepoURL || "未配置私仓地址",
      tone: connected ? "good" : "warn",
    },
    { label: "受管项目", value: String(projects.length), detail: `${initialised} 个已初始化` },
    {
      label: "异常项目",
      value: String(failing),
      detail: failing > 0 ? "打开项目查看具体原因" : "没有报错的项目",
      tone: failing > 0 ? "bad" : undefined,
    },
    { label: "Global IDE", value: ides.length ? ides.join(" · ") : "—", detail: `服务空闲退出 ${idle || "—"}` },
  ];
}

export type ProjectBadge = { text: string; tone: "good" | "warn" | "bad" };

export function overviewProjectBadge(p: ProjectEntry): ProjectBadge {
  if (hasError(p)) return { text: "异常", tone: "bad" };
  if (p.Initialized === true) return { text: "已初始化", tone: "good" };
  return { text: "待初始化", tone: "warn" };
}

export interface PullCounts {
  PulledCount?: number;
  SecretsNoteCount?: number;
  SecretsSSHKeyCount?: number;
  FailedCount?: number;
  SecretsSkippedReason?: string;
}

export type PullLike = PullResult & PullCounts;

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function pullCounts(result: unknown) {
  const r = (result ?? {}) as PullCounts;
  return {
    pulled: count(r.PulledCount),
    secrets: count(r.SecretsNoteCount) + count(r.SecretsSSHKeyCount),
    failed: count(r.FailedCount),
  };
}

export interface LastPullView {
  badge: ProjectBadge;
  attention: string;
  pulled: number;
  secrets: number;
  failed: number;
}

// The latest pull as the overview card shows it: one badge and, when
// something needs a look, one line that says what.
export function lastPullView(result: unknown): LastPullView {
  const r = (result ?? {}) as PullLike;
  const s = pullSummary(r);
  const secretsSkipped = typeof r.SecretsSkippedReason === "string" ? r.SecretsSkippedReason : "";
  const attention = s.headline || s.skipped || secretsSkipped;
  const counts = pullCounts(r);
  const badge: ProjectBadge =
    counts.failed !== 0
      ? { text: "有失败", tone: "bad" }
      : attention
        ? { text: "需要处理", tone: "warn" }
        : { text: "完成", tone: "good" };
  return { badge, attention, ...counts };
}

export function formatTime(at: number): string {
  return new Date(at).toLocaleString();
}
