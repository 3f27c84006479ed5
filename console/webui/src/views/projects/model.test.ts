import { beforeEach, describe, expect, it } from "vitest";
import { createActionStore } from "../../actions/store";
import { setTransport } from "../../ipc/transport";
import { FakeTransport } from "../../test/fake-transport";
import {
  batchCall,
  batchSpec,
  filterProjects,
  importButtonText,
  keepAfterQueue,
  latestScanRecord,
  projectStatusBadge,
  registerSpec,
  runRootQueue,
  scanCall,
  scanEmptyText,
  scanResults,
  scanSpec,
} from "./model";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

const projects = [
  { Root: "/home/u/work/api", Name: "api", Label: "Billing API" },
  { Root: "/home/u/work/web", Name: "web" },
  { Root: "/srv/tools/cli", Name: "cli", Label: "" },
];

describe("filterProjects", () => {
  it.each([
    ["", ["/home/u/work/api", "/home/u/work/web", "/srv/tools/cli"]],
    ["billing", ["/home/u/work/api"]],
    [" WEB ", ["/home/u/work/web"]],
    ["u/work", ["/home/u/work/api", "/home/u/work/web"]],
    ["cli", ["/srv/tools/cli"]],
    ["nothing", []],
  ])("%j", (filter, roots) => {
    expect(filterProjects(projects, filter).map((p) => p.Root)).toEqual(roots);
  });
});

describe("projectStatusBadge", () => {
  it.each([
    [{ Root: "/x", Exists: false, Error: "坏", Initialized: true }, "目录缺失", "bad"],
    [{ Root: "/x", Exists: true, Error: "坏" }, "异常", "bad"],
    [{ Root: "/x", Initialized: true }, "已初始化", "good"],
    [{ Root: "/x", Initialized: false }, "待初始化", "warn"],
  ])("%o", (p, text, tone) => {
    expect(projectStatusBadge(p)).toEqual({ text, tone });
  });
});

describe("batch calls", () => {
  it.each([
    ["remove", "remove_managed_project", "", "global", { Root: "/r" }],
    ["purge", "purge_managed_project", "", "global", { Root: "/r" }],
    ["auto-init", "auto_init_managed_project", "/r", "local", {}],
  ] as const)("%s sends %s", async (mode, method, root, plane, payload) => {
    fake.on("invoke_method", () => ({ result_json: "{}" }));
    await batchCall(mode, "/r", "k");
    expect(fake.calls[0].args).toEqual({
      method,
      projectRoot: root,
      workspacePlane: plane,
      payloadJson: JSON.stringify(payload),
      actionKey: "k",
    });
  });

  it("specs hold the root's workspace and the global one", () => {
    expect(batchSpec("purge", "d", "/r")).toEqual({
      key: "projects:purge:d:/r",
      label: "移除管理 /r",
      deviceId: "d",
      resources: ["workspace:/r", "workspace:global"],
      kind: "write",
      successMessage: "已移除管理",
    });
  });
});

describe("runRootQueue", () => {
  it("runs one root after another, refreshes once at the end and reports the failures", async () => {
    const order: string[] = [];
    fake.on("invoke_method", ({ payloadJson }) => {
      const root = JSON.parse(String(payloadJson)).Root;
      order.push(root);
      if (root === "/b") throw 'status: Unknown, message: "busy"';
      return { result_json: "" };
    });
    const store = createActionStore();
    let refreshes = 0;
    const failed = await runRootQueue(
      store,
      ["/a", "/b", "/c"],
      (root) => batchSpec("remove", "d", root),
      (root, key) => batchCall("remove", root, key),
      async () => {
        order.push("refresh");
        refreshes++;
      },
    );
    expect(order).toEqual(["/a", "/b", "/c", "refresh"]);
    expect(refreshes).toBe(1);
    expect([...failed]).toEqual(["/b"]);
    expect(store.getState().records.get("projects:remove:d:/b")?.error).toBe('status: Unknown, message: "busy"');
    expect(keepAfterQueue(["/a", "/b", "/c", "/other"], ["/a", "/b", "/c"], failed)).toEqual(["/b", "/other"]);
  });

  it("counts a root refused by a running conflicting action as failed", async () => {
    fake.on("invoke_method", () => ({ result_json: "" }));
    const store = createActionStore();
    void store.run(scanSpec("d", "/range"), () => new Promise(() => {}));
    const failed = await runRootQueue(
      store,
      ["/a"],
      (root) => registerSpec("d", root),
      () => Promise.resolve(),
      async () => {},
    );
    expect([...failed]).toEqual(["/a"]);
    expect(fake.calls).toEqual([]);
  });
});

describe("scan results", () => {
  it("come from the newest successful scan, without managed roots", async () => {
    let t = 0;
    const timed = createActionStore(() => ++t);
    await timed.run(scanSpec("d", "/old"), async () => ({ Projects: [{ Root: "/old/x" }] }));
    await timed.run(scanSpec("d", "/new"), async () => ({
      Projects: [
        { Root: "/home/u/work/api", Initialized: true },
        { Root: "/new/y", Initialized: false },
      ],
    }));
    await timed.run(scanSpec("d", "/broken"), () => Promise.reject("scan failed"));
    await timed.run(scanSpec("other", "/z"), async () => ({ Projects: [{ Root: "/z/1" }] }));
    const state = timed.getState();
    expect(scanResults(state, "d", projects)).toEqual([{ Root: "/new/y", Initialized: false }]);
    expect(latestScanRecord(state, "d")?.key).toBe("projects:scan:d:/broken");
  });

  it("scanCall runs the scan in the global workspace with depth 6", async () => {
    fake
      .on("get_active_operation", () => ({ active: false }))
      .on("run_operation", () => ({ result_json: '{"Projects":[]}' }));
    await scanCall("/home/u", "projects:scan:d:/home/u");
    expect(fake.calls[1]).toEqual({
      command: "run_operation",
      args: {
        operation: "scan_managed_projects",
        projectRoot: "",
        workspacePlane: "global",
        payloadJson: '{"ScanRoot":"/home/u","MaxDepth":6}',
        actionKey: "projects:scan:d:/home/u",
      },
    });
  });

  it.each([
    [undefined, "还没有扫描结果"],
    ["running", "正在扫描这个范围"],
    ["succeeded", "这个范围里的项目都已接管"],
    ["failed", "还没有扫描结果"],
  ] as const)("empty text with a %s scan", (status, text) => {
    const record = status && { ...scanSpec("d", "/r"), status, generation: 1, startedAt: 0, events: [] };
    expect(scanEmptyText(record || undefined).text).toBe(text);
  });
});

it.each([
  [true, 1, 4, "导入中 1/4"],
  [false, 0, 2, "导入选中的 2 个"],
  [false, 0, 0, "导入选中项"],
])("import button while importing=%s, done %i of %i", (importing, done, picked, text) => {
  expect(importButtonText(importing, done, picked)).toBe(text);
});
