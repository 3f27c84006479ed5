// The projects view's actions, filters and queues. Every per-root action is
// its own registry record, so each root's state and error stay visible and
// a running queue holds the global workspace against other writes.
import {
  actionSpec,
  ActionResources,
  type ActionRecord,
  type ActionSpec,
  type RegistryState,
} from "../../actions/registry";
import type { ActionStore } from "../../actions/store";
import type { ProjectEntry } from "../../app/model";
import { callMethod, runWorkspaceOperation } from "../../ipc/commands";

export type BatchMode = "remove" | "purge" | "auto-init";

const batchModes: Record<BatchMode, { verb: string; success: string }> = {
  remove: { verb: "移除导入", success: "已移除导入" },
  purge: { verb: "移除管理", success: "已移除管理" },
  "auto-init": { verb: "自动初始化", success: "自动初始化完成" },
};

export const batchPrefix = (mode: BatchMode, deviceId: string) => `projects:${mode}:${deviceId}:`;
export const registerPrefix = (deviceId: string) => `projects:register:${deviceId}:`;
export const scanPrefix = (deviceId: string) => `projects:scan:${deviceId}:`;

export function batchSpec(mode: BatchMode, deviceId: string, root: string): ActionSpec {
  const m = batchModes[mode];
  return actionSpec(
    batchPrefix(mode, deviceId) + root,
    `${m.verb} ${root}`,
    deviceId,
    [ActionResources.workspace(root), ActionResources.globalWorkspace],
    "write",
    m.success,
  );
}

// Never run: asks whether a write of that shape on the global workspace would
// be refused now.
export function batchProbeSpec(mode: BatchMode, deviceId: string): ActionSpec {
  return actionSpec(
    `${batchPrefix(mode, deviceId)}#probe`,
    batchModes[mode].verb,
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
  );
}

export const registerSpec = (deviceId: string, root: string) =>
  actionSpec(
    registerPrefix(deviceId) + root,
    `导入 ${root}`,
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
    "项目已导入",
  );

export const scanSpec = (deviceId: string, root: string) =>
  actionSpec(
    scanPrefix(deviceId) + root,
    `扫描 ${root}`,
    deviceId,
    [ActionResources.globalWorkspace],
    "operation",
    "项目扫描完成",
  );

export const browseSpec = (deviceId: string) =>
  actionSpec(
    `directories:browse:${deviceId}`,
    "读取目标设备目录",
    deviceId,
    [ActionResources.deviceFilesystem],
    "read",
  );

export const projectsRefreshSpec = (deviceId: string) =>
  actionSpec(`device:refresh:${deviceId}`, "刷新设备状态", deviceId, [ActionResources.globalWorkspace], "read");

export function batchCall(mode: BatchMode, root: string, actionKey: string): Promise<unknown> {
  if (mode === "auto-init") return callMethod("auto_init_managed_project", root, "local", {}, actionKey);
  const method = mode === "remove" ? "remove_managed_project" : "purge_managed_project";
  return callMethod(method, "", "global", { Root: root }, actionKey);
}

export const registerCall = (root: string, actionKey: string) =>
  callMethod("register_managed_project", "", "global", { Root: root }, actionKey);

export interface ScanResult {
  Projects?: Array<{ Root: string; Initialized?: boolean }> | null;
}

export const scanCall = (root: string, actionKey: string) =>
  runWorkspaceOperation<ScanResult>({
    actionKey,
    operation: "scan_managed_projects",
    projectRoot: "",
    workspacePlane: "global",
    payload: { ScanRoot: root, MaxDepth: 6 },
  });

export function purgeConfirmText(n: number): string {
  return `将移除管理选中的 ${n} 个项目：清理 .zub、IDE 落地与凭据配置，不删除业务源码。继续？`;
}

// Runs one action per root, strictly one after another, then refreshes once.
// Answers the roots whose run was not ok (failed or refused).
export async function runRootQueue(
  store: ActionStore,
  roots: readonly string[],
  specOf: (root: string) => ActionSpec,
  call: (root: string, actionKey: string) => Promise<unknown>,
  refresh: () => Promise<unknown>,
): Promise<Set<string>> {
  const failed = new Set<string>();
  for (const root of roots) {
    const spec = specOf(root);
    const outcome = await store.run(spec, () => call(root, spec.key));
    if (!outcome.ok) failed.add(root);
  }
  await refresh();
  return failed;
}

// The selection after a queue: the roots that failed or were not part of it.
export function keepAfterQueue(selected: readonly string[], queued: readonly string[], failed: ReadonlySet<string>) {
  return selected.filter((r) => failed.has(r) || !queued.includes(r));
}

export const projectName = (p: ProjectEntry) => p.Label || p.Name || "";

export function filterProjects(projects: readonly ProjectEntry[], filter: string): ProjectEntry[] {
  const q = filter.trim().toLowerCase();
  if (!q) return [...projects];
  return projects.filter((p) => `${p.Label ?? ""} ${p.Name ?? ""} ${p.Root}`.toLowerCase().includes(q));
}

export type StatusBadge = { text: string; tone: "good" | "warn" | "bad" };

export function projectStatusBadge(p: ProjectEntry): StatusBadge {
  if (p.Exists === false) return { text: "目录缺失", tone: "bad" };
  if (typeof p.Error === "string" && p.Error !== "") return { text: "异常", tone: "bad" };
  if (p.Initialized === true) return { text: "已初始化", tone: "good" };
  return { text: "待初始化", tone: "warn" };
}

const finishedOrStarted = (r: ActionRecord) => r.finishedAt ?? r.startedAt;

function recordsWith(state: RegistryState, prefix: string): ActionRecord[] {
  return [...state.records.values()].filter((r) => r.key.startsWith(prefix));
}

export function latestScanRecord(state: RegistryState, deviceId: string): ActionRecord | undefined {
  let best: ActionRecord | undefined;
  for (const r of recordsWith(state, scanPrefix(deviceId))) {
    if (!best || finishedOrStarted(r) > finishedOrStarted(best)) best = r;
  }
  return best;
}

// The unmanaged projects of the newest successful scan.
export function scanResults(
  state: RegistryState,
  deviceId: string,
  managed: readonly ProjectEntry[],
): Array<{ Root: string; Initialized?: boolean }> {
  let best: ActionRecord | undefined;
  for (const r of recordsWith(state, scanPrefix(deviceId))) {
    if (r.status !== "succeeded") continue;
    if (!best || (r.finishedAt ?? 0) > (best.finishedAt ?? 0)) best = r;
  }
  const found = ((best?.result ?? {}) as ScanResult).Projects ?? [];
  const roots = new Set(managed.map((p) => p.Root));
  return found.filter((p) => p && typeof p.Root === "string" && !roots.has(p.Root));
}

// Registrations that a managed list arriving after them contradicts: the root
// was imported and has been removed since. Root to the generation of its
// register record; such a record no longer marks the root as imported, so the
// root can be imported again.
export type OutdatedImports = Readonly<Record<string, number>>;

export function outdatedImports(
  state: RegistryState,
  deviceId: string,
  managedRoots: readonly string[],
  earlier: OutdatedImports = {},
): OutdatedImports {
  const prefix = registerPrefix(deviceId);
  const managed = new Set(managedRoots);
  const out: Record<string, number> = { ...earlier };
  for (const r of recordsWith(state, prefix)) {
    const root = r.key.slice(prefix.length);
    if (r.status === "succeeded" && !managed.has(root)) out[root] = r.generation;
  }
  return out;
}

export function currentImport(
  record: ActionRecord | undefined,
  root: string,
  outdated: OutdatedImports,
): ActionRecord | undefined {
  return record && outdated[root] === record.generation ? undefined : record;
}

export function anyRunning(state: RegistryState, prefixes: readonly string[]): boolean {
  return [...state.records.values()].some((r) => r.status === "running" && prefixes.some((p) => r.key.startsWith(p)));
}

export function importButtonText(importing: boolean, done: number, picked: number): string {
  if (importing) return `导入中 ${done}/${picked}`;
  return picked > 0 ? `导入选中的 ${picked} 个` : "导入选中项";
}

// A failed scan says nothing about the range, so only a successful one may
// claim that everything in it is managed already.
export function scanEmptyText(record: ActionRecord | undefined): { text: string; hint: string } {
  const scanned = record?.status === "succeeded";
  return {
    text: record?.status === "running" ? "正在扫描这个范围" : scanned ? "这个范围里的项目都已接管" : "还没有扫描结果",
    hint: scanned
      ? "换一个目录再扫，或用「接管此目录」直接登记左边选中的路径。"
      : "在左边选一个目录，点「扫描此范围」。带 .zub 或 .git 的目录都会被找出来。",
  };
}
