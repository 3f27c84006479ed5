import { beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../../ipc/transport";
import { FakeTransport } from "../../test/fake-transport";
import {
  applySpec,
  checkSpec,
  checkTargets,
  globalTarget,
  groupByTarget,
  historyRowView,
  initialSelection,
  isLatest,
  updateGroups,
  workspaceTargets,
  type SyncItem,
} from "./model";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

const projects = [
  { Root: "/p/a", Name: "a", Label: "Alpha", Initialized: true },
  { Root: "/p/b", Name: "b", Initialized: false },
  { Root: "/p/c", Name: "c", Initialized: true },
];
const [, alpha, c] = workspaceTargets(projects);

it("targets are Global then every initialised project in order", () => {
  expect(workspaceTargets(projects)).toEqual([
    globalTarget,
    { key: "/p/a", label: "Alpha", root: "/p/a", plane: "local" },
    { key: "/p/c", label: "c", root: "/p/c", plane: "local" },
  ]);
  expect(workspaceTargets([])).toEqual([globalTarget]);
  expect(checkSpec("d", workspaceTargets(projects)).resources).toEqual([
    "workspace:global",
    "workspace:/p/a",
    "workspace:/p/c",
  ]);
});

it("checks every target side by side and keys the items by target and project", async () => {
  fake.on("invoke_method", ({ projectRoot }) => ({
    result_json: JSON.stringify({ Items: projectRoot === "/p/a" ? [{ Project: "x", UpdateAvailable: true }] : [] }),
  }));
  const items = await checkTargets("updates:list:d", [globalTarget, alpha]);
  expect(items).toEqual([{ Project: "x", UpdateAvailable: true, target: alpha, key: "/p/a:x" }]);
  expect(fake.calls.map((c) => [c.args.method, c.args.projectRoot, c.args.workspacePlane, c.args.actionKey])).toEqual([
    ["list_official_requires", "", "global", "updates:list:d:global"],
    ["list_official_requires", "/p/a", "local", "updates:list:d:/p/a"],
  ]);
});

it("one failing target fails the whole check", async () => {
  fake.on("invoke_method", ({ projectRoot }) => {
    if (projectRoot === "/p/a") throw "boom";
    return { result_json: '{"Items":[]}' };
  });
  await expect(checkTargets("k", [globalTarget, alpha])).rejects.toBe("boom");
});

const item = (target = globalTarget, Project = "p", over: Partial<SyncItem> = {}): SyncItem => ({
  Project,
  target,
  key: `${target.key}:${Project}`,
  ...over,
});

describe("initialSelection", () => {
  const items = [
    item(globalTarget, "g", { UpdateAvailable: true }),
    item(alpha, "x", { UpdateAvailable: true }),
    item(alpha, "y"),
    item(c, "z", { UpdateAvailable: true }),
  ];
  it.each([
    [null, ["global:g", "/p/a:x", "/p/c:z"]],
    [alpha, ["/p/a:x"]],
  ])("with initial target %o", (initial, keys) => {
    expect(initialSelection(items, initial)).toEqual(keys);
  });
});

it("groups the selected items by target in the order of first appearance", () => {
  const groups = groupByTarget([item(alpha, "x"), item(globalTarget, "g"), item(alpha, "y")]);
  expect(groups.map((g) => [g.target.key, g.projects])).toEqual([
    ["/p/a", ["x", "y"]],
    ["global", ["g"]],
  ]);
  expect(applySpec("d", [item(alpha, "x"), item(alpha, "y"), item(globalTarget, "g")])).toMatchObject({
    label: "更新 3 项订阅",
    resources: ["workspace:/p/a", "workspace:global"],
    kind: "operation",
  });
});

it("updates one workspace after another and keeps going after a failure", async () => {
  fake
    .on("get_active_operation", ({ projectRoot }) =>
      projectRoot === "/p/a" ? { active: true, operationId: "o1", operation: "pull" } : { active: false },
    )
    .on("run_operation", () => ({ result_json: '{"PulledCount":1}' }));
  const out = await updateGroups(
    [
      { target: alpha, projects: ["x"] },
      { target: globalTarget, projects: ["g", "h"] },
    ],
    "updates:apply:d",
  );
  expect(out).toEqual([
    { target: alpha, error: "该工作区正在执行 pull，不能同时启动 update_official" },
    { target: globalTarget, result: { PulledCount: 1 } },
  ]);
  const run = fake.calls.find((c) => c.command === "run_operation");
  expect(run?.args).toEqual({
    operation: "update_official",
    projectRoot: "",
    workspacePlane: "global",
    payloadJson: '{"Projects":["g","h"]}',
    actionKey: "updates:apply:d:1",
  });
});

it.each([
  [{ Installed: "v1", Available: "v1" }, true],
  [{ Installed: "v1", Available: "v2", UpdateAvailable: true }, false],
  [{ Installed: "", Available: "v1" }, false],
  [{ Installed: "v1", Available: "v1", Error: "x" }, false],
])("isLatest(%o) is %s", (i, latest) => {
  expect(isLatest({ Project: "p", ...i })).toBe(latest);
});

describe("historyRowView", () => {
  it.each([
    { name: "clean", result: { PulledCount: 2 }, badge: "完成", attention: false },
    { name: "failed without warnings", result: { FailedCount: 1 }, badge: "有失败", attention: false },
    { name: "MCP reload needs a look", result: { McpReload: ["cursor"] }, badge: "需要处理", attention: true },
    { name: "skipped", result: { SkippedReason: "无订阅" }, badge: "需要处理", attention: true },
  ])("$name", ({ result, badge, attention }) => {
    const v = historyRowView(result);
    expect([v.badge.text, v.attention]).toEqual([badge, attention]);
  });

  it("counts secrets of both kinds", () => {
    expect(
      historyRowView({ PulledCount: 5, SecretsNoteCount: 2, SecretsSSHKeyCount: 1, FailedCount: 0 }).counters,
    ).toBe("已拉取 5 · Secrets 3 · 失败 0");
  });
});
