// The delete view's scopes, the partition lock of a selection, the typed
// confirmation and the payload of a deletion.
import { actionSpec, ActionResources } from "../../actions/registry";
import { projectLabel, type ProjectEntry, type WorkspaceTarget } from "../../app/model";

export interface DeleteCandidate {
  Label?: string;
  Kind?: string;
  Partition?: string;
  ReadOnly?: boolean;
  GroupTitle?: string;
  OriginRepo?: string;
  HighConfidenceOrphan?: boolean;
  IdentityOnly?: boolean;
  Orphan?: boolean;
  Unmanaged?: boolean;
  [key: string]: unknown;
}

export type Partition = "remote" | "local";

export function deleteScopes(projects: readonly ProjectEntry[]): WorkspaceTarget[] {
  return [
    { key: "global", label: "Global（本机）", root: "", plane: "global" },
    ...projects
      .filter((p) => p.Initialized === true)
      .map((p): WorkspaceTarget => ({ key: p.Root, label: projectLabel(p), root: p.Root, plane: "local" })),
  ];
}

export function scopeOf(scopes: readonly WorkspaceTarget[], key: string): WorkspaceTarget {
  return scopes.find((s) => s.key === key) ?? scopes[0];
}

export function deleteKindLabel(kind: string | undefined): string {
  switch (kind) {
    case "zub":
      return "Zub 资产";
    case "secret":
      return "Secret";
    case "ssh":
      return "SSH Key";
    case "bundle":
      return "Bundle";
    default:
      return kind ?? "";
  }
}

export const partitionOf = (c: DeleteCandidate): Partition => (c.Partition === "local" ? "local" : "remote");

export interface Selectable {
  candidate: DeleteCandidate;
  position: number;
}

export function selectable(list: readonly DeleteCandidate[]): Selectable[] {
  return list.flatMap((candidate, position) => (candidate.ReadOnly === true ? [] : [{ candidate, position }]));
}

// The partition of the first ticked candidate; the other one cannot be
// ticked while this holds.
export function lockedPartition(list: readonly DeleteCandidate[], ticked: readonly number[]): Partition | null {
  if (ticked.length === 0) return null;
  const first = list[ticked[0]];
  return first ? partitionOf(first) : null;
}

export const CONFIRM_WORD = "删除";

export function canDelete(ticked: readonly number[], confirmation: string): boolean {
  return ticked.length > 0 && confirmation.trim() === CONFIRM_WORD;
}

export function deletePayload(list: readonly DeleteCandidate[], ticked: readonly number[]) {
  return {
    Items: ticked.map((i) => list[i]),
    Confirmed: true,
    Mode: lockedPartition(list, ticked) === "local" ? "local" : "remote",
  };
}

export const listSpec = (deviceId: string, scope: WorkspaceTarget) =>
  actionSpec(
    `delete:list:${deviceId}:${scope.key}`,
    "列出可删除项",
    deviceId,
    [ActionResources.workspace(scope.root)],
    "read",
  );

export const deleteSpec = (deviceId: string, scope: WorkspaceTarget) =>
  actionSpec(
    `operation:delete:${deviceId}:${scope.key}`,
    "删除选中项",
    deviceId,
    [ActionResources.workspace(scope.root)],
    "operation",
    "选中项已删除",
  );

export interface DeleteResult {
  Mode?: string;
  ZubDeleted?: number;
  SecretsDeleted?: number;
  SSHKeysDeleted?: number;
  BundlesDeleted?: number;
  VersionCommit?: string;
  SkippedReason?: string;
  Remnants?: string[] | null;
}
