// State shapes and pure decisions of the root application.
import type { ActionRecord, RegistryState } from "../actions/registry";
import type { SavedConnection } from "../ipc/types";

export type Screen = "connect" | "unlock" | "console";

export type ConsoleView =
  | "overview"
  | "global"
  | "projects"
  | "project"
  | "binding"
  | "overrides"
  | "provides"
  | "writeback"
  | "sync"
  | "delete"
  | "settings";

export const viewLabels: Record<ConsoleView, string> = {
  overview: "概览",
  global: "Global 资产",
  projects: "项目",
  project: "项目",
  binding: "本仓项目",
  overrides: "本地覆写",
  provides: "我提供的资产",
  writeback: "写回与密钥",
  sync: "更新",
  delete: "删除",
  settings: "设置",
};

export interface ProjectEntry {
  Root: string;
  Name?: string;
  Label?: string;
  [key: string]: unknown;
}

export interface DeviceSummary {
  Projects?: ProjectEntry[] | null;
  Initialized?: boolean;
  RepoConnected?: boolean;
  RepoURL?: string;
  Platform?: string;
  [key: string]: unknown;
}

export type GlobalSettings = Record<string, unknown>;

export interface WorkspaceTarget {
  key: string;
  label: string;
  root: string;
  plane: "global" | "local";
}

export interface PullHistoryEntry {
  title: string;
  result: unknown;
  at: number;
}

export const PULL_HISTORY_LIMIT = 20;

export function pushPullHistory(history: readonly PullHistoryEntry[], entry: PullHistoryEntry): PullHistoryEntry[] {
  return [entry, ...history].slice(0, PULL_HISTORY_LIMIT);
}

export const DEFAULT_PORT = 47653;

export function newConnectionDraft(): SavedConnection {
  return {
    id: "",
    label: "新设备",
    kind: "ssh",
    host: "127.0.0.1",
    port: DEFAULT_PORT,
    ssh_host: "",
    ssh_user: "",
    tls: false,
    tls_server_name: "",
    auth_email: "",
    password_saved: false,
  };
}

export function localConnectionRecord(): SavedConnection {
  return { ...newConnectionDraft(), id: "local", label: "本机", kind: "local" };
}

export function projectLabel(p: ProjectEntry | null | undefined): string {
  return p?.Label || p?.Name || "";
}

export function pickAutoConnect(stored: readonly SavedConnection[], lastId: string): SavedConnection | undefined {
  const last = stored.find((c) => c.id === lastId);
  if (last?.password_saved) return last;
  const saved = stored.filter((c) => c.password_saved);
  return saved.length === 1 ? saved[0] : undefined;
}

export function isLockError(text: string | null | undefined): boolean {
  const t = text ?? "";
  return t.includes("CONSOLE_UNLOCK_") || t.includes("Unauthenticated") || t.includes("锁定");
}

// The newest failed record of the device whose error shows a locked session.
export function latestLockFailure(state: RegistryState, deviceId: string): ActionRecord | undefined {
  let best: ActionRecord | undefined;
  for (const r of state.records.values()) {
    if (r.deviceId !== deviceId || r.status !== "failed" || !isLockError(r.error)) continue;
    if (!best || (r.finishedAt ?? 0) > (best.finishedAt ?? 0)) best = r;
  }
  return best;
}

// Lock failures already acted on, by key and generation.
export const lockMark = (r: Pick<ActionRecord, "key" | "generation">) => `${r.generation}#${r.key}`;

// The lock failure that should move the device to the unlock screen now: the
// newest one of the device, unless it was handled before. Every handled one is
// remembered, not just the last: records outlive connections, so an old
// failure of a device must not bounce it to the unlock screen again when it is
// connected anew after another device's failure was handled.
export function lockFailureToHandle(
  state: RegistryState,
  deviceId: string,
  handled: ReadonlySet<string>,
): ActionRecord | undefined {
  const r = latestLockFailure(state, deviceId);
  return r && !handled.has(lockMark(r)) ? r : undefined;
}

export const LAST_CONNECTION_KEY = "zub:last-connection-id";

export function readLastConnectionId(): string {
  try {
    return window.localStorage.getItem(LAST_CONNECTION_KEY) ?? "";
  } catch {
    return "";
  }
}

export function writeLastConnectionId(id: string): void {
  try {
    window.localStorage.setItem(LAST_CONNECTION_KEY, id);
  } catch {
    // Nothing is remembered when storage is unavailable.
  }
}

export function navViewOf(view: ConsoleView, plane: string | null | undefined): ConsoleView {
  if (view === "binding" || view === "overrides" || view === "provides") return "project";
  if (view === "writeback") return plane === "global" ? "global" : "project";
  return view;
}

export function breadcrumbsOf(
  screen: Screen,
  view: ConsoleView,
  onboarding: boolean,
  deviceLabel: string | null | undefined,
  project: ProjectEntry | null | undefined,
  writebackPlane: string | null | undefined,
): string[] {
  if (screen === "connect") return ["Zub Console", "设备"];
  const d = deviceLabel || "Zub Console";
  if (screen === "unlock") return [d, "解锁"];
  if (onboarding) return [d, "初始化设备"];
  if (view === "project") return [d, "项目", projectLabel(project) || "项目"];
  if (view === "writeback" && writebackPlane === "global") return [d, "Global 资产", "写回与密钥"];
  if (project && (view === "binding" || view === "overrides" || view === "provides" || view === "writeback")) {
    return [d, "项目", projectLabel(project), viewLabels[view]];
  }
  if (project && view === "sync") return [d, "项目", projectLabel(project), "更新"];
  return [d, viewLabels[view]];
}
