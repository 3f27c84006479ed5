import { afterEach, describe, expect, it, vi } from "vitest";
import { actionSpec, emptyRegistry, reduce, type RegistryState } from "../actions/registry";
import type { SavedConnection } from "../ipc/types";
import {
  breadcrumbsOf,
  isLockError,
  latestLockFailure,
  localConnectionRecord,
  lockFailureToHandle,
  lockMark,
  navViewOf,
  newConnectionDraft,
  pickAutoConnect,
  pushPullHistory,
  readLastConnectionId,
  writeLastConnectionId,
  type ConsoleView,
  type Screen,
} from "./model";

const conn = (id: string, password_saved: boolean): SavedConnection => ({
  ...newConnectionDraft(),
  id,
  label: id,
  password_saved,
});

describe("pickAutoConnect", () => {
  const A = conn("A", true);
  const B = conn("B", true);
  const C = conn("C", false);
  it.each([
    ["nothing stored", [], "", undefined],
    ["A and B saved, last B", [A, B], "B", "B"],
    ["A and B saved, last unknown", [A, B], "Z", undefined],
    ["only A saved, last B without password", [A, conn("B", false)], "B", "A"],
    ["only A saved, no last id", [A, C], "", "A"],
    ["last id without password and none saved", [C], "C", undefined],
  ])("%s", (_n, stored, last, picked) => {
    expect(pickAutoConnect(stored, last)?.id).toBe(picked);
  });
});

describe("records", () => {
  it("the draft and the built-in local record", () => {
    expect(newConnectionDraft()).toEqual({
      id: "",
      label: "新设备",
      kind: "ssh",
      host: "127.0.0.1",
      port: 47653,
      ssh_host: "",
      ssh_user: "",
      tls: false,
      tls_server_name: "",
      auth_email: "",
      password_saved: false,
    });
    expect(localConnectionRecord()).toMatchObject({ id: "local", label: "本机", kind: "local", host: "127.0.0.1" });
  });

  it("pull history keeps the newest 20", () => {
    let h: ReturnType<typeof pushPullHistory> = [];
    for (let i = 1; i <= 21; i++) h = pushPullHistory(h, { title: `t${i}`, result: {}, at: i });
    expect(h).toHaveLength(20);
    expect(h[0].title).toBe("t21");
    expect(h[19].title).toBe("t2");
  });
});

describe("lock detection", () => {
  it.each([
    ['status: Unauthenticated, message: "x"', true],
    ["CONSOLE_UNLOCK_REQUIRED", true],
    ["会话已锁定", true],
    ["unauthenticated", false],
    ["连接失败", false],
  ])("isLockError(%s) = %s", (text, locked) => {
    expect(isLockError(text)).toBe(locked);
  });

  function failed(state: RegistryState, key: string, device: string, error: string, at: number, generation = 1) {
    const spec = actionSpec(key, key, device, [], "read");
    state = reduce(state, { type: "start", spec, generation, at });
    return reduce(state, { type: "fail", key, generation, error, at });
  }

  it("takes the newest lock failure of the device only", () => {
    let s = emptyRegistry();
    s = failed(s, "a", "d1", "Unauthenticated", 5);
    s = failed(s, "b", "d1", "锁定", 9);
    s = failed(s, "c", "d1", "其他错误", 12);
    s = failed(s, "d", "d2", "锁定", 20);
    expect(latestLockFailure(s, "d1")?.key).toBe("b");
    expect(latestLockFailure(s, "d3")).toBeUndefined();
  });

  it("acts on each lock failure once, even after another device's was handled", () => {
    const handled = new Set<string>();
    const handle = (s: RegistryState, device: string) => {
      const r = lockFailureToHandle(s, device, handled);
      if (r) handled.add(lockMark(r));
      return r?.key;
    };
    let s = failed(emptyRegistry(), "refresh:A", "A", "Unauthenticated", 5);
    expect(handle(s, "A")).toBe("refresh:A");
    expect(handle(s, "A")).toBeUndefined();
    // Device B's session locks while it is the current one.
    s = failed(s, "pull:B", "B", "锁定", 9);
    expect(handle(s, "B")).toBe("pull:B");
    // A connected again: its old failure stays handled.
    expect(handle(s, "A")).toBeUndefined();
    // A new run of the same key that fails again is a new lock.
    s = failed(s, "refresh:A", "A", "Unauthenticated", 12, 2);
    expect(handle(s, "A")).toBe("refresh:A");
  });
});

describe("last connection id", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("reads empty and ignores write failures when storage is unavailable", () => {
    vi.stubGlobal("window", {
      localStorage: {
        getItem: () => {
          throw new Error("denied");
        },
        setItem: () => {
          throw new Error("denied");
        },
      },
    });
    expect(readLastConnectionId()).toBe("");
    expect(() => writeLastConnectionId("x")).not.toThrow();
  });

  it("round-trips through the key zub:last-connection-id", () => {
    const store = new Map<string, string>();
    vi.stubGlobal("window", {
      localStorage: {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => store.set(k, v),
      },
    });
    expect(readLastConnectionId()).toBe("");
    writeLastConnectionId("abc");
    expect(store.get("zub:last-connection-id")).toBe("abc");
    expect(readLastConnectionId()).toBe("abc");
  });
});

describe("navigation", () => {
  it.each([
    ["binding", "local", "project"],
    ["overrides", null, "project"],
    ["provides", "global", "project"],
    ["writeback", "global", "global"],
    ["writeback", "local", "project"],
    ["sync", "global", "sync"],
  ] as [ConsoleView, string | null, ConsoleView][])("navViewOf(%s, %s) = %s", (view, plane, out) => {
    expect(navViewOf(view, plane)).toBe(out);
  });

  const p = { Root: "/r", Name: "name", Label: "标签" };
  const unnamed = { Root: "/r" };
  it.each([
    ["connect", "overview", false, "Dev", null, null, ["Zub Console", "设备"]],
    ["unlock", "overview", false, "", null, null, ["Zub Console", "解锁"]],
    ["unlock", "overview", false, "Dev", null, null, ["Dev", "解锁"]],
    ["console", "settings", true, "Dev", null, null, ["Dev", "初始化设备"]],
    ["console", "project", false, "Dev", p, null, ["Dev", "项目", "标签"]],
    ["console", "project", false, "Dev", unnamed, null, ["Dev", "项目", "项目"]],
    ["console", "writeback", false, "Dev", p, "global", ["Dev", "Global 资产", "写回与密钥"]],
    ["console", "writeback", false, "Dev", p, "local", ["Dev", "项目", "标签", "写回与密钥"]],
    ["console", "overrides", false, "Dev", { Root: "/r", Name: "n" }, null, ["Dev", "项目", "n", "本地覆写"]],
    ["console", "sync", false, "Dev", p, null, ["Dev", "项目", "标签", "更新"]],
    ["console", "sync", false, "Dev", null, null, ["Dev", "更新"]],
    ["console", "global", false, "", null, null, ["Zub Console", "Global 资产"]],
  ] as [Screen, ConsoleView, boolean, string, typeof p | null, string | null, string[]][])(
    "breadcrumbs of %s/%s",
    (screen, view, onboarding, label, project, plane, crumbs) => {
      expect(breadcrumbsOf(screen, view, onboarding, label, project, plane)).toEqual(crumbs);
    },
  );
});
