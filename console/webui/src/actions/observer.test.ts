import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../ipc/transport";
import { deferred, FakeTransport } from "../test/fake-transport";
import { OBSERVE_INTERVAL_MS, startOperationObserver } from "./observer";
import { actionSpec } from "./registry";
import { createActionStore } from "./store";

let fake: FakeTransport;
beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const tick = () => vi.advanceTimersByTimeAsync(0);

describe("operation observer", () => {
  it("visits distinct roots every 1,500 ms and attaches to unfollowed operations", async () => {
    const watch = deferred<unknown>();
    fake
      .on("get_active_operation", ({ projectRoot }) =>
        projectRoot === "/p" ? { active: true, operationId: "o1", operation: "pull" } : { active: false },
      )
      .on("watch_operation", () => watch.promise);
    const store = createActionStore();
    const stop = startOperationObserver(store, "dev", ["", "/p", "/p"]);
    await tick();
    expect(fake.calls.filter((c) => c.command === "get_active_operation").map((c) => c.args.projectRoot)).toEqual([
      "",
      "/p",
    ]);
    expect(fake.calls.find((c) => c.command === "watch_operation")?.args).toEqual({
      projectRoot: "/p",
      operationId: "o1",
      actionKey: "observe:dev:/p",
      operation: "pull",
    });
    expect(store.getState().records.get("observe:dev:/p")).toMatchObject({
      label: "旁观 pull",
      deviceId: "dev",
      resources: ["workspace:/p"],
      kind: "operation",
      successMessage: "pull 已完成",
    });
    await vi.advanceTimersByTimeAsync(OBSERVE_INTERVAL_MS);
    // The second pass joins the running observe action instead of watching twice.
    expect(fake.calls.filter((c) => c.command === "watch_operation")).toHaveLength(1);
    expect(fake.calls.filter((c) => c.command === "get_active_operation")).toHaveLength(4);
    watch.resolve({ result_json: '{"ok":1}' });
    await tick();
    expect(store.getState().records.get("observe:dev:/p")).toMatchObject({ status: "succeeded", result: { ok: 1 } });
    stop();
    await vi.advanceTimersByTimeAsync(OBSERVE_INTERVAL_MS * 3);
    expect(fake.calls.filter((c) => c.command === "get_active_operation")).toHaveLength(4);
  });

  it("leaves alone an operation that an action of this page follows", async () => {
    fake.on("get_active_operation", () => ({ active: true, operationId: "o1", operation: "pull" }));
    const store = createActionStore();
    const hold = deferred<void>();
    void store.run(
      actionSpec("operation:pull:dev:global", "拉取", "dev", ["workspace:global"], "operation"),
      () => hold.promise,
    );
    const stop = startOperationObserver(store, "dev", [""]);
    await tick();
    expect(fake.commands()).not.toContain("watch_operation");
    expect(store.getState().records.has("observe:dev:global")).toBe(false);
    stop();
    hold.resolve();
  });

  it.each([
    ["not active", { active: false }],
    ["no operation id", { active: true, operation: "pull" }],
    ["no operation name", { active: true, operationId: "o" }],
  ])("watches nothing when the answer has %s", async (_n, answer) => {
    fake.on("get_active_operation", () => answer);
    const stop = startOperationObserver(createActionStore(), "dev", [""]);
    await tick();
    expect(fake.commands()).toEqual(["get_active_operation"]);
    stop();
  });

  it("never runs two passes at once and retries after a failed lookup", async () => {
    let answer = deferred<unknown>();
    fake.on("get_active_operation", () => answer.promise);
    const stop = startOperationObserver(createActionStore(), "dev", ["", "/a"]);
    await vi.advanceTimersByTimeAsync(OBSERVE_INTERVAL_MS * 3);
    expect(fake.calls).toHaveLength(1);
    answer.reject("尚未连接");
    answer = deferred<unknown>();
    await tick();
    expect(fake.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(OBSERVE_INTERVAL_MS);
    expect(fake.calls).toHaveLength(2);
    expect(fake.calls[1].args).toEqual({ projectRoot: "" });
    stop();
  });
});
