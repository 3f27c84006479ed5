// The project page's actions and the binding form's choice of project name.
import { actionSpec, ActionResources } from "../../actions/registry";
import { projectLabel, type ProjectEntry } from "../../app/model";
import { callMethod } from "../../ipc/commands";
import { slugOf } from "../../lib/text";

export const removeSpec = (deviceId: string, root: string) =>
  actionSpec(
    `project:remove:${deviceId}:${root}`,
    "移除导入",
    deviceId,
    [ActionResources.workspace(root), ActionResources.globalWorkspace],
    "write",
    "已移除导入",
  );

// Only read for its state: the root's pull flow runs this key.
export const projectPullSpec = (deviceId: string, root: string) =>
  actionSpec(
    `operation:pull:${deviceId}:${root || "global"}`,
    "正在拉取项目资产",
    deviceId,
    [ActionResources.workspace(root)],
    "operation",
    "项目资产拉取完成",
  );

export const prepareSpec = (deviceId: string, root: string) =>
  actionSpec(
    `project:prepare:${deviceId}:${root}`,
    "检查项目配置",
    deviceId,
    [ActionResources.workspace(root)],
    "read",
  );

export const createRemoteSpec = (deviceId: string, root: string) =>
  actionSpec(
    `project:create-remote:${deviceId}:${root}`,
    "在私仓新建项目",
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
    "项目已创建并推送到私仓",
  );

export const bindSpec = (deviceId: string, project: ProjectEntry) => {
  const initialised = project.Initialized === true;
  return actionSpec(
    `project:bind:${deviceId}:${project.Root}`,
    initialised ? "保存本仓项目" : "初始化项目",
    deviceId,
    [ActionResources.workspace(project.Root), ActionResources.globalWorkspace],
    "write",
    initialised ? "绑定已保存" : "项目初始化完成",
  );
};

export const bindButtonText = (project: ProjectEntry) => (project.Initialized === true ? "保存绑定" : "确认初始化");

export interface Preparation {
  AvailableProjects?: string[] | null;
  HomeProject?: string;
  [key: string]: unknown;
}

export const availableProjects = (p: Preparation | null) =>
  (p?.AvailableProjects ?? []).filter((x): x is string => typeof x === "string");

export const homeProject = (p: Preparation | null) => (typeof p?.HomeProject === "string" ? p.HomeProject.trim() : "");

// The name to select: the preferred one, else the device's binding, when the
// repository has it; else the repository's first project; else none.
export function chooseProjectName(p: Preparation, preferred = ""): string {
  const available = availableProjects(p);
  for (const name of [preferred, homeProject(p)]) {
    if (name && available.includes(name)) return name;
  }
  return available[0] ?? "";
}

// The binding's home project is not in the repository: a pull finds nothing.
export function missingHomeProject(p: Preparation | null): string {
  const home = homeProject(p);
  return home && !availableProjects(p).includes(home) ? home : "";
}

export const newNameFor = (current: string, project: ProjectEntry) => current || slugOf(project.Root);

export const prepareCall = (root: string, key: string) =>
  callMethod<Preparation>("prepare_project_config_init", root, "local", {}, key);

export async function bindCall(project: ProjectEntry, chosen: string, key: string): Promise<ProjectEntry> {
  if (chosen) await callMethod("bind_managed_project", project.Root, "local", { ProjectName: chosen }, key);
  return callMethod<ProjectEntry>(
    "register_managed_project",
    "",
    "global",
    { Root: project.Root, Label: project.Label ?? "" },
    key,
  );
}

export async function createCall(project: ProjectEntry, name: string, key: string) {
  const created = await callMethod<{ Name?: string }>(
    "create_remote_project",
    "",
    "global",
    { Name: name.trim(), Title: projectLabel(project) },
    key,
  );
  const preparation = await prepareCall(project.Root, key);
  return { created, preparation };
}
