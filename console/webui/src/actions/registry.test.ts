import { describe, expect, it } from "vitest";
import { deferred } from "../test/fake-transport";
import {
  ActionResources,
  actionSpec,
  admit,
  emptyRegistry,
  reduce,
  type ActionKind,
  type ActionSpec,
  type RegistryState,
} from "./registry";
import { createActionStore } from "./store";

const spec = (key: string, kind: ActionKind, resources: string[], deviceId = "d1") =>
  actionSpec(key, `label ${key}`, deviceId, resources, kind);

function running(...specs: ActionSpec[]): RegistryState {
  return specs.reduce((s, sp) => reduce(s, { type: "start", spec: sp, generation: 1, at: 1 }), emptyRegistry());
}

describe("actionSpec and resources", () => {
  it("fills the console device for an empty id", () => {
    expect(actionSpec("k", "l", "", [], "read")).toEqual({
      key: "k",
      label: "l",
      deviceId: "console",
      resources: [],
      kind: "read",
    });
    expect(actionSpec("k", "l", undefined, [], "write", "ok").successMessage).toBe("ok");
  });

  it("names workspaces and hosts", () => {
    expect(ActionResources.workspace("")).toBe("workspace:global");
    expect(ActionResources.workspace("/p")).toBe("workspace:/p");
    expect(ActionResources.sshHost("  User@Host ")).toBe("device:user@host");
  });
});

describe("admission", () => {
  const g = ActionResources.globalWorkspace;
  const table: [string, ActionSpec[], ActionSpec, boolean, string][] = [
    ["nothing runs", [], spec("a", "write", [g]), false, "start"],
    ["same key runs", [spec("a", "read", [g])], spec("a", "read", [g]), false, "dedupe"],
    ["forced read of a running key", [spec("a", "read", [g])], spec("a", "read", [g]), true, "start"],
    ["forced write of a running key", [spec("a", "write", [g])], spec("a", "write", [g]), true, "dedupe"],
    ["write after read on one workspace", [spec("r", "read", [g])], spec("w", "write", [g]), false, "blocked"],
    ["read after write on one workspace", [spec("w", "write", [g])], spec("r", "read", [g]), false, "blocked"],
    ["forced read after another write", [spec("w", "write", [g])], spec("r", "read", [g]), true, "blocked"],
    ["two reads on one workspace", [spec("r1", "read", [g])], spec("r2", "read", [g]), false, "start"],
    [
      "disjoint resources",
      [spec("w", "write", ["workspace:/a"])],
      spec("o", "operation", ["workspace:/b"]),
      false,
      "start",
    ],
    ["anything while a session runs", [spec("s", "session", ["session"])], spec("r", "read", []), false, "blocked"],
    ["a session while anything runs", [spec("r", "read", [])], spec("s", "session", ["session"]), false, "blocked"],
    ["session of another device", [spec("s", "session", ["session"], "d2")], spec("r", "read", [g]), false, "start"],
    ["write of another device", [spec("w", "write", [g], "d2")], spec("w2", "write", [g]), false, "start"],
    [
      "a session while an observation runs",
      [spec("observe:d1:global", "operation", [g])],
      spec("s", "session", ["session"]),
      false,
      "start",
    ],
    [
      "a write while an observation runs",
      [spec("observe:d1:global", "operation", [g])],
      spec("w", "write", [g]),
      false,
      "blocked",
    ],
  ];

  it.each(table)("%s", (_n, before, next, force, decision) => {
    expect(admit(running(...before), next, force).decision).toBe(decision);
  });

  it("names the first conflicting record in insertion order", () => {
    const state = running(spec("x", "write", ["a"]), spec("y", "write", ["b"]));
    const got = admit(state, spec("z", "write", ["b", "a"]));
    expect(got).toMatchObject({ decision: "blocked", record: { key: "x" } });
  });

  it("counts generations per key and never resets them", () => {
    let s = emptyRegistry();
    const a = spec("a", "read", []);
    s = reduce(s, { type: "start", spec: a, generation: 1, at: 1 });
    s = reduce(s, { type: "succeed", key: "a", generation: 1, value: 1, at: 2 });
    expect(admit(s, a)).toEqual({ decision: "start", generation: 2 });
  });
});

describe("state changes", () => {
  const a = spec("a", "operation", []);
  const started = () => reduce(emptyRegistry(), { type: "start", spec: a, generation: 1, at: 10 });

  it("progress keeps the last 50 events, the latest progress and operation id", () => {
    let s = started();
    for (let i = 0; i < 60; i++) {
      s = reduce(s, {
        type: "progress",
        key: "a",
        generation: 1,
        event: { message: `m${i}`, progress: i % 2 ? { phase: "p", current: i, total: 60 } : null },
        operationId: i === 3 ? "op3" : undefined,
      });
    }
    const r = s.records.get("a")!;
    expect(r.events).toHaveLength(50);
    expect(r.events[0].message).toBe("m10");
    expect(r.progress).toEqual({ phase: "p", current: 59, total: 60 });
    expect(r.operationId).toBe("op3");
  });

  it("ignores changes of an older generation", () => {
    let s = reduce(started(), { type: "start", spec: a, generation: 2, at: 20 });
    const before = s;
    s = reduce(s, { type: "succeed", key: "a", generation: 1, value: "old", at: 30 });
    s = reduce(s, { type: "fail", key: "a", generation: 1, error: "x", at: 30 });
    s = reduce(s, { type: "progress", key: "a", generation: 1, event: {} });
    expect(s).toBe(before);
  });

  it("a new start forgets the earlier result, error and dismissal", () => {
    let s = reduce(started(), { type: "fail", key: "a", generation: 1, error: "bad", at: 11 });
    s = reduce(s, { type: "dismiss", key: "a" });
    expect(s.records.get("a")).toMatchObject({ status: "failed", error: "bad", dismissed: true });
    s = reduce(s, { type: "start", spec: a, generation: 2, at: 12 });
    const r = s.records.get("a")!;
    expect(r).toMatchObject({ status: "running", generation: 2, startedAt: 12, events: [] });
    expect(r.error).toBeUndefined();
    expect(r.dismissed).toBeUndefined();
  });
});

describe("store", () => {
  it("two runs of one key in one tick call the action once and share its promise", async () => {
    const store = createActionStore();
    const d = deferred<number>();
    let calls = 0;
    const action = () => {
      calls++;
      return d.promise;
    };
    const s = spec("k", "read", []);
    const p1 = store.run(s, action);
    const p2 = store.run(s, action);
    expect(p2).toBe(p1);
    d.resolve(7);
    expect(await p1).toEqual({ ok: true, value: 7, generation: 1 });
    expect(calls).toBe(1);
  });

  it("refuses a conflicting action with the blocker's label and leaves its own record alone", async () => {
    const store = createActionStore();
    const d = deferred<void>();
    void store.run(actionSpec("w", "保存", "d1", ["workspace:global"], "write"), () => d.promise);
    const out = await store.run(actionSpec("r", "读取", "d1", ["workspace:global"], "read"), async () => 1);
    expect(out).toEqual({ ok: false, blocked: true, error: "需等待“保存”完成" });
    expect(store.getState().records.has("r")).toBe(false);
    d.resolve();
  });

  it("a failure never rejects and is recorded through friendlyError", async () => {
    const store = createActionStore(() => 5);
    const out = await store.run(spec("k", "write", []), () => Promise.reject('未知服务方法: "x_y"'));
    expect(out.ok).toBe(false);
    const error = (out as { error: string }).error;
    expect(error).toContain("不认识「x_y」");
    expect(store.getState().records.get("k")).toMatchObject({ status: "failed", error, finishedAt: 5 });
    const thrown = await store.run(spec("t", "write", []), () => {
      throw new Error("sync");
    });
    expect(thrown).toMatchObject({ ok: false, error: "sync", generation: 1 });
  });

  it("a forced read restarts; the older run's late answer changes nothing", async () => {
    const store = createActionStore();
    const s = spec("k", "read", []);
    const first = deferred<string>();
    const second = deferred<string>();
    const p1 = store.run(s, () => first.promise);
    const p2 = store.run(s, () => second.promise, { force: true });
    expect(p2).not.toBe(p1);
    expect(store.run(s, () => Promise.resolve("x"))).toBe(p2);
    second.resolve("new");
    expect(await p2).toEqual({ ok: true, value: "new", generation: 2 });
    first.resolve("old");
    expect(await p1).toEqual({ ok: true, value: "old", generation: 1 });
    expect(store.getState().records.get("k")).toMatchObject({ generation: 2, result: "new" });
  });

  it("operation events reach only running records by their key", async () => {
    const store = createActionStore();
    const d = deferred<void>();
    void store.run(spec("op", "operation", []), () => d.promise);
    store.handleEvent({
      actionKey: "op",
      operationId: "o1",
      message: "m",
      progress: { phase: "x", current: 1, total: 2 },
    });
    store.handleEvent({ message: "no key" });
    store.handleEvent({ actionKey: "other", message: "no record" });
    expect(store.getState().records.get("op")).toMatchObject({
      operationId: "o1",
      progress: { phase: "x", current: 1, total: 2 },
    });
    d.resolve();
    await Promise.resolve();
    await Promise.resolve();
    const done = store.getState();
    store.handleEvent({ actionKey: "op", message: "late" });
    expect(store.getState()).toBe(done);
    expect(done.records.get("op")!.events).toHaveLength(1);
  });

  it("a value that calls for a warning succeeds with it; the next plain success drops it", async () => {
    const store = createActionStore();
    const s = spec("u", "operation", ["workspace:global"]);
    const warning = (v: number) => (v > 0 ? `${v} 个失败` : undefined);
    expect(await store.run(s, async () => 1, { warning })).toMatchObject({ ok: true, value: 1, warning: "1 个失败" });
    expect(store.getState().records.get("u")).toMatchObject({ status: "succeeded", warning: "1 个失败" });
    const plain = await store.run(s, async () => 0, { warning });
    expect(plain).toEqual({ ok: true, value: 0, generation: 2 });
    expect(store.getState().records.get("u")).not.toHaveProperty("warning");
  });

  it("notifies subscribers on every change and dismisses any record", async () => {
    const store = createActionStore();
    let n = 0;
    const stop = store.subscribe(() => n++);
    await store.run(spec("k", "read", []), async () => 1);
    store.dismiss("k");
    store.dismiss("missing");
    expect(n).toBe(3);
    expect(store.getState().records.get("k")!.dismissed).toBe(true);
    stop();
  });
});

describe("mends: refusals and observations", () => {
  it("a refused run shows as a card of its own unless it is quiet, and keeps the key's record", async () => {
    const store = createActionStore(() => 9);
    const d = deferred<void>();
    void store.run(actionSpec("w", "保存", "d1", ["workspace:global"], "write"), () => d.promise);
    await store.run(actionSpec("r", "读取", "d1", ["workspace:global"], "read"), async () => 1, { quiet: true });
    expect(store.getState().records.has("refused:r")).toBe(false);
    await store.run(actionSpec("r", "读取", "d1", ["workspace:global"], "read"), async () => 1);
    await store.run(actionSpec("r", "读取", "d1", ["workspace:global"], "read"), async () => 1);
    expect(store.getState().records.get("refused:r")).toMatchObject({
      status: "failed",
      error: "需等待“保存”完成",
      label: "读取",
      refused: true,
      generation: 2,
      finishedAt: 9,
    });
    expect(store.getState().records.has("r")).toBe(false);
    d.resolve();
  });

  it("a session action ends the device's observations; their late answers change nothing", async () => {
    const store = createActionStore();
    const watch = deferred<string>();
    const other = deferred<string>();
    void store.run(spec("observe:d1:global", "operation", ["workspace:global"]), () => watch.promise);
    void store.run(spec("observe:d2:global", "operation", ["workspace:global"], "d2"), () => other.promise);
    const out = await store.run(spec("session:disconnect:d1", "session", ["session"]), async () => "gone");
    expect(out).toMatchObject({ ok: true, value: "gone" });
    const after = store.getState();
    expect(after.records.has("observe:d1:global")).toBe(false);
    expect(after.records.get("observe:d2:global")?.status).toBe("running");
    watch.reject("会话已锁定");
    await Promise.resolve();
    expect(store.getState()).toBe(after);
    other.resolve("x");
  });
});
