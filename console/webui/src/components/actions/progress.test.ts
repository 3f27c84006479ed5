import { describe, expect, it } from "vitest";
import type { ActionRecord } from "../../actions/registry";
import { messageLine, progressPercent, progressText, toastRecords } from "./progress";

const rec = (over: Partial<ActionRecord>): ActionRecord => ({
  key: "k",
  label: "l",
  deviceId: "d",
  resources: [],
  kind: "operation",
  generation: 1,
  status: "running",
  startedAt: 0,
  events: [],
  ...over,
});

describe("progress texts", () => {
  it.each([
    [undefined, ""],
    [{ phase: "下载", current: 3, total: 10 }, "下载 3/10"],
    [{ phase: "", current: 0, total: 0 }, "进度 0/0"],
  ])("progressText of %j", (progress, text) => {
    expect(progressText({ progress })).toBe(text);
  });

  it.each([
    [undefined, null],
    [{ current: 5, total: 0 }, null],
    [{ current: 3, total: 2 }, 100],
    [{ current: 1, total: 3 }, 33],
    [{ current: -1, total: 10 }, 0],
  ])("progressPercent of %j", (progress, percent) => {
    expect(progressPercent({ progress })).toBe(percent);
  });

  it("message line by status", () => {
    expect(messageLine(rec({}))).toBe("正在执行");
    expect(messageLine(rec({ progress: { phase: "p", current: 1, total: 2 } }))).toBe("p 1/2");
    expect(messageLine(rec({ events: [{ message: "a" }, { message: "最后" }] }))).toBe("最后");
    expect(messageLine(rec({ status: "failed", error: "坏" }))).toBe("坏");
    expect(messageLine(rec({ status: "succeeded", successMessage: "好了" }))).toBe("好了");
    expect(messageLine(rec({ status: "succeeded" }))).toBe("操作完成");
  });
});

describe("toastRecords", () => {
  it("shows running non-reads, failed always, then at most two newest finished", () => {
    const list = [
      rec({ key: "r1", status: "running", startedAt: 1 }),
      rec({ key: "r2", status: "running", kind: "read", startedAt: 2 }),
      rec({ key: "read-done", status: "succeeded", kind: "read", finishedAt: 50 }),
      rec({ key: "read-failed", status: "failed", kind: "read", finishedAt: 40 }),
      rec({ key: "write-done", status: "succeeded", kind: "write", finishedAt: 60 }),
      rec({ key: "op-done", status: "succeeded", finishedAt: 30 }),
      rec({ key: "session-done", status: "succeeded", kind: "session", finishedAt: 35 }),
      rec({ key: "dismissed", status: "failed", finishedAt: 99, dismissed: true }),
    ];
    expect(toastRecords(list).map((r) => r.key)).toEqual(["r1", "read-failed", "session-done"]);
  });

  it("keeps a warned success like a failure, whatever its kind", () => {
    const warned = rec({ key: "warned", status: "succeeded", kind: "read", warning: "w", finishedAt: 5 });
    expect(toastRecords([warned]).map((r) => r.key)).toEqual(["warned"]);
  });
});
