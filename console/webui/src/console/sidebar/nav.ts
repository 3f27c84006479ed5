// The console's navigation: its groups and entries, in the order they show.
import type { ConsoleView } from "../../app/model";

export interface NavEntry {
  key: ConsoleView;
  label: string;
}

export interface NavGroup {
  title: string;
  entries: NavEntry[];
}

export const navGroups: NavGroup[] = [
  {
    title: "工作区",
    entries: [
      { key: "overview", label: "概览" },
      { key: "global", label: "Global 资产" },
      { key: "projects", label: "项目" },
    ],
  },
  {
    title: "运行",
    entries: [
      { key: "sync", label: "更新" },
      { key: "delete", label: "删除" },
    ],
  },
  { title: "管理", entries: [{ key: "settings", label: "设置" }] },
];
