// The local-overrides view's actions and the shaping of its requests.
import { ActionResources, actionSpec } from "../../actions/registry";
import { listOf, textOf } from "../../lib/values";

export const overridesSpecs = (deviceId: string, root: string) => {
  const resources = [ActionResources.workspace(root)];
  const key = (verb: string) => `overrides:${verb}:${deviceId}:${root}`;
  return {
    list: actionSpec(key("list"), "加载可修改的资产", deviceId, resources, "read"),
    edit: actionSpec(key("edit"), "读取已安装的资产", deviceId, resources, "read"),
    preview: actionSpec(key("preview"), "预览本地覆写", deviceId, resources, "read"),
    submit: actionSpec(key("submit"), "提交上游并启用本地覆写", deviceId, resources, "write", "本地覆写已启用"),
  };
};

export interface EditableAsset {
  Project?: string;
  Type?: string;
  Name?: string;
  BaseVersion?: string;
  OverrideActive?: boolean;
  UpstreamURL?: string;
}

export interface AssetFile {
  Path: string;
  Content: string;
}

export interface AssetEdit {
  Project?: string;
  Type?: string;
  Name?: string;
  Files?: AssetFile[] | null;
}

export type SubmitMode = "issue" | "pr";

export interface SubmitFields {
  upstream: string;
  title: string;
  mode: SubmitMode;
  branch: string;
}

export const identityOf = (a: { Project?: string; Type?: string; Name?: string }) =>
  [textOf(a.Project), textOf(a.Type), textOf(a.Name)].join("/");

export function filesOf(edit: AssetEdit): AssetFile[] {
  return listOf<AssetFile>(edit.Files).map((f) => ({ Path: textOf(f?.Path), Content: textOf(f?.Content) }));
}

export function requestBody(edit: AssetEdit, files: readonly AssetFile[]) {
  return { Project: edit.Project, Type: edit.Type, Name: edit.Name, Files: files };
}

// Everything goes out as typed, the branch in Issue mode too.
export function submitPayload(edit: AssetEdit, files: readonly AssetFile[], fields: SubmitFields) {
  return {
    ...requestBody(edit, files),
    OriginRepo: fields.upstream,
    Title: fields.title,
    Mode: fields.mode,
    Branch: fields.branch,
  };
}

// Blank-only values do not count, but the values are not trimmed when sent.
export function canSubmit(fields: SubmitFields): boolean {
  if (!fields.upstream.trim() || !fields.title.trim()) return false;
  return fields.mode !== "pr" || fields.branch.trim() !== "";
}

export const submitLabel = (mode: SubmitMode) => `提交 ${mode === "pr" ? "PR" : "Issue"} 并启用覆写`;
