// The update view's targets, items, selection and the per-workspace update
// queue; and how one pull-history entry reads.
import { actionSpec, ActionResources } from "../../actions/registry";
import { projectLabel, type ProjectEntry, type WorkspaceTarget } from "../../app/model";
import { callMethod, runWorkspaceOperation } from "../../ipc/commands";
import { errorText, pullSummary, type PullResult } from "../../lib/messages";
import { pullCounts } from "../overview/model";

export const globalTarget: WorkspaceTarget = { key: "global", label: "Global（本机）", root: "", plane: "global" };

export function workspaceTargets(projects: readonly ProjectEntry[]): WorkspaceTarget[] {
  return [
    globalTarget,
    ...projects
      .filter((p) => p.Initialized === true)
      .map((p): WorkspaceTarget => ({ key: p.Root, label: projectLabel(p), root: p.Root, plane: "local" })),
  ];
}

export interface RequireItem {
  Project: string;
  Want?: string;
  Installed?: string;
  Available?: string;
  UpdateAvailable?: boolean;
  OverrideActive?: boolean;
  OverrideReadyToDrop?: boolean;
  Error?: string;
  [key: string]: unknown;
}

export interface SyncItem extends RequireItem {
  target: WorkspaceTarget;
  key: string;
}

const distinct = (list: string[]) => [...new Set(list)];

export const checkSpec = (deviceId: string, targets: readonly WorkspaceTarget[]) =>
  actionSpec(
    `updates:list:${deviceId}`,
    "检查更新",
    deviceId,
    distinct(targets.map((t) => ActionResources.workspace(t.root))),
    "read",
  );

export const applySpec = (deviceId: string, selected: readonly SyncItem[]) =>
  actionSpec(
    `updates:apply:${deviceId}`,
    `更新 ${selected.length} 项订阅`,
    deviceId,
    distinct(selected.map((i) => ActionResources.workspace(i.target.root))),
    "operation",
    "订阅已更新",
  );

// Every target's subscriptions, asked side by side; one failure fails all.
export async function checkTargets(key: string, targets: readonly WorkspaceTarget[]) {
  const answers = await Promise.all(
    targets.map((t) =>
      callMethod<{ Items?: RequireItem[] | null }>("list_official_requires", t.root, t.plane, {}, `${key}:${t.key}`),
    ),
  );
  return answers.flatMap((a, i) =>
    (a?.Items ?? []).map((item): SyncItem => ({
      ...item,
      target: targets[i],
      key: `${targets[i].key}:${item.Project}`,
    })),
  );
}

export function initialSelection(items: readonly SyncItem[], initial: WorkspaceTarget | null | undefined): string[] {
  return items
    .filter((i) => i.UpdateAvailable === true && (!initial || i.target.key === initial.key))
    .map((i) => i.key);
}

export interface UpdateGroup {
  target: WorkspaceTarget;
  projects: string[];
}

export function groupByTarget(items: readonly SyncItem[]): UpdateGroup[] {
  const groups: UpdateGroup[] = [];
  for (const item of items) {
    let g = groups.find((x) => x.target.key === item.target.key);
    if (!g) groups.push((g = { target: item.target, projects: [] }));
    g.projects.push(item.Project);
  }
  return groups;
}

export type UpdateOutcome = { target: WorkspaceTarget; result: unknown } | { target: WorkspaceTarget; error: string };

// One workspace after another; a failed workspace does not stop the rest.
export async function updateGroups(groups: readonly UpdateGroup[], key: string): Promise<UpdateOutcome[]> {
  const out: UpdateOutcome[] = [];
  for (const [i, g] of groups.entries()) {
    try {
      const result = await runWorkspaceOperation({
        actionKey: `${key}:${i}`,
        operation: "update_official",
        projectRoot: g.target.root,
        workspacePlane: g.target.plane,
        payload: { Projects: g.projects },
      });
      out.push({ target: g.target, result });
    } catch (e) {
      out.push({ target: g.target, error: errorText(e) });
    }
  }
  return out;
}

// An update in which some workspace failed is no success: its card says how
// many of how many failed and which ones; the notices below give the reasons.
export function updateWarning(outcomes: readonly UpdateOutcome[]): string | undefined {
  const failed = outcomes.filter((o) => "error" in o).map((o) => o.target.label);
  if (failed.length === 0) return undefined;
  return `${outcomes.length} 个工作区中有 ${failed.length} 个更新失败：${failed.join("、")}`;
}

export const isLatest = (i: RequireItem) => !i.Error && i.UpdateAvailable !== true && !!i.Installed;

export interface HistoryRowView {
  headline: string;
  skipped: string;
  missing: string[];
  warnings: string[];
  mcpReload: string[];
  failed: boolean;
  attention: boolean;
  badge: { text: string; tone: "good" | "warn" | "bad" };
  counters: string;
}

export function historyRowView(result: unknown): HistoryRowView {
  const s = pullSummary((result ?? {}) as PullResult);
  const c = pullCounts(result);
  const failed = c.failed !== 0;
  const attention =
    s.headline !== "" || s.skipped !== "" || s.missing.length > 0 || s.warnings.length > 0 || s.mcpReload.length > 0;
  const badge = failed
    ? ({ text: "有失败", tone: "bad" } as const)
    : attention
      ? ({ text: "需要处理", tone: "warn" } as const)
      : ({ text: "完成", tone: "good" } as const);
  return {
    ...s,
    failed,
    attention,
    badge,
    counters: `已拉取 ${c.pulled} · Secrets ${c.secrets} · 失败 ${c.failed}`,
  };
}
