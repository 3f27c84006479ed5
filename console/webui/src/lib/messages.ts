// Texts the user reads for errors and pull-style server results.

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

// The server answers an unknown method or operation with "未知服务方法" or
// "未知操作" followed by the name, which may come quoted and escaped, and after
// a colon (ASCII or full-width), e.g. `未知服务方法: \"list_secrets\"`.
const UNKNOWN_NAME = /(?:未知服务方法|未知操作)[\s\\":：]*([A-Za-z0-9_.-]+)/;

export function friendlyError(error: unknown): string {
  const text = errorText(error);
  const m = UNKNOWN_NAME.exec(text);
  if (!m) return text;
  return `目标 zub-server 版本较旧，不认识「${m[1]}」。在设置里重启服务后重连即可加载新版本。原始错误：${text}`;
}

export function isServerTooOld(text: string): boolean {
  return UNKNOWN_NAME.test(text);
}

export function uniqueTrimmed(list: ReadonlyArray<string | null | undefined> | null | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of list ?? []) {
    if (typeof item !== "string") continue;
    const t = item.trim();
    if (!t || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out;
}

export interface PullResult {
  MissingProjects?: string[] | null;
  MissingBundles?: string[] | null;
  ValidationWarnings?: string[] | null;
  NonFatalWarnings?: string[] | null;
  McpReload?: string[] | null;
  SkippedReason?: string | null;
}

export interface PullIssues {
  missing: string[];
  warnings: string[];
  mcpReload: string[];
}

export interface PullSummary extends PullIssues {
  headline: string;
  skipped: string;
}

function list(v: unknown): string[] {
  return Array.isArray(v) ? v : [];
}

export function pullIssues(result: PullResult | null | undefined): PullIssues {
  const r = result ?? {};
  return {
    missing: uniqueTrimmed([...list(r.MissingProjects), ...list(r.MissingBundles)]),
    warnings: uniqueTrimmed([...list(r.ValidationWarnings), ...list(r.NonFatalWarnings)]),
    mcpReload: uniqueTrimmed(list(r.McpReload)),
  };
}

export function pullSummary(result: PullResult | null | undefined): PullSummary {
  const issues = pullIssues(result);
  if (issues.missing.length === 0) {
    const skipped = result?.SkippedReason;
    return { headline: "", ...issues, skipped: typeof skipped === "string" ? skipped : "" };
  }
  const names = issues.missing.map((n) => `“${n}”`).join("、");
  return {
    headline: `${names} 在私仓中不存在，所以这次没有资产可拉，secrets 也同步不了。到「项目资产」页确认绑定的项目名，或先在私仓里创建它。`,
    missing: [],
    warnings: issues.warnings.filter((w) => !(w.includes("不存在") && issues.missing.some((n) => w.includes(n)))),
    mcpReload: issues.mcpReload,
    skipped: "",
  };
}

export function repoPathFromUrl(url: string | null | undefined): string {
  let text = (url ?? "").trim();
  if (text.endsWith(".git")) text = text.slice(0, -4);
  if (!text) return "";
  const scp = /^git@([^:]+):(.*)$/.exec(text);
  if (scp) return scp[2];
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return text;
  }
  const path = parsed.pathname.replace(/^\/+/, "");
  return path || text;
}

export function versionTransition(installed: string | null | undefined, available: string | null | undefined): string {
  const i = (installed ?? "").trim();
  const a = (available ?? "").trim();
  if (i && a) return i === a ? i : `${i} → ${a}`;
  if (a) return `未安装 → ${a}`;
  if (i) return `${i} → 不可用`;
  return "—";
}
