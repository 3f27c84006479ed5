import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeTransport } from "../test/fake-transport";
import * as ipc from "./commands";
import { setTransport } from "./transport";
import type { SavedConnection } from "./types";
import { availableUpdateVersion, toConsoleUpdateView } from "./update";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => setTransport(null));

const conn: SavedConnection = {
  id: "c1",
  label: "L",
  kind: "remote",
  host: "h",
  port: 1,
  ssh_host: "sh",
  ssh_user: "su",
  tls: true,
  tls_server_name: "tn",
  auth_email: "",
  password_saved: false,
};

const envelope = {
  currentVersion: "1.13.99",
  channel: "stable",
  allowedChannels: ["stable", "dev"],
  canAutoInstall: false,
  result: { upToDate: {} },
  status: {},
};

describe("command wrappers", () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["listConnections", () => ipc.listConnections(), "list_connections", {}],
    ["checkConsoleUpdate default", () => ipc.checkConsoleUpdate(), "check_console_update", { force: false }],
    ["checkConsoleUpdate forced", () => ipc.checkConsoleUpdate(true), "check_console_update", { force: true }],
    ["installConsoleUpdate", () => ipc.installConsoleUpdate(), "install_console_update", {}],
    [
      "setConsoleUpdateChannel",
      () => ipc.setConsoleUpdateChannel("dev"),
      "set_console_update_channel",
      { channel: "dev" },
    ],
    ["discoverConnections", () => ipc.discoverConnections(), "discover_connections", {}],
    ["saveConnection", () => ipc.saveConnection(conn, "pw"), "save_connection", { conn, password: "pw" }],
    ["saveConnection without password", () => ipc.saveConnection(conn), "save_connection", { conn }],
    ["deleteConnection", () => ipc.deleteConnection("c1"), "delete_connection", { id: "c1" }],
    ["loadSavedPassword", () => ipc.loadSavedPassword("c1"), "load_saved_password", { id: "c1" }],
    ["probeRemoteHost", () => ipc.probeRemoteHost("u@h"), "probe_remote_host", { sshTarget: "u@h" }],
    [
      "provisionRemoteHost",
      () => ipc.provisionRemoteHost({ alias: "a", sshTarget: "t", confirm: "t", actionKey: "k" }),
      "provision_remote_host",
      { alias: "a", sshTarget: "t", confirm: "t", actionKey: "k" },
    ],
    [
      "connectTarget",
      () => ipc.connectTarget(conn),
      "connect_target",
      { kind: "remote", host: "h", port: 1, sshHost: "sh", sshUser: "su", tls: true, tlsServerName: "tn" },
    ],
    ["disconnect", () => ipc.disconnect(), "disconnect", {}],
    ["stopService", () => ipc.stopService(), "stop_service", {}],
    [
      "authenticate",
      () => ipc.authenticate("e", "p", "123", true, false),
      "authenticate",
      { email: "e", password: "p", totp: "123", rememberDevice: true, retainPassword: false },
    ],
    ["getActiveOperation", () => ipc.getActiveOperation("/r"), "get_active_operation", { projectRoot: "/r" }],
    [
      "watchOperation defaults",
      () => ipc.watchOperation("/r", "op1"),
      "watch_operation",
      { projectRoot: "/r", operationId: "op1", actionKey: "", operation: "" },
    ],
    [
      "invokeMethod with null payload",
      () => ipc.invokeMethod("m", "", "global", null),
      "invoke_method",
      { method: "m", projectRoot: "", workspacePlane: "global", payloadJson: "{}", actionKey: "" },
    ],
    [
      "runOperation",
      () => ipc.runOperation("pull", "/r", "local", { A: 1 }, "k"),
      "run_operation",
      { operation: "pull", projectRoot: "/r", workspacePlane: "local", payloadJson: '{"A":1}', actionKey: "k" },
    ],
    ["takeOpenIntent", () => ipc.takeOpenIntent(), "take_open_intent", {}],
  ];

  it.each(cases)("%s sends its command and argument keys", async (_name, run, command, args) => {
    fake.handlers = new Map();
    for (const c of cases) fake.on(c[2], () => (c[2].includes("console_update") ? envelope : { result_json: "" }));
    await run();
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it("passes a command's error text through unchanged", async () => {
    fake.on("disconnect", () => {
      throw "尚未连接";
    });
    await expect(ipc.disconnect()).rejects.toBe("尚未连接");
  });

  it("probe and provision throw the answer's error and parse its result", async () => {
    fake.on("probe_remote_host", () => ({ result_json: '{"Reachable":true}', error: "" }));
    await expect(ipc.probeRemoteHost("t")).resolves.toEqual({ Reachable: true });
    fake.on("provision_remote_host", () => ({ result_json: "", error: "拒绝" }));
    await expect(ipc.provisionRemoteHost({ alias: "", sshTarget: "", confirm: "", actionKey: "" })).rejects.toThrow(
      "拒绝",
    );
  });
});

describe("callMethod and callOperation", () => {
  it("default to an empty root, plane local, an empty payload and key", async () => {
    fake.on("invoke_method", () => ({ result_json: "" })).on("run_operation", () => ({ result_json: "[1]" }));
    await expect(ipc.callMethod("load_x")).resolves.toEqual({});
    await expect(
      ipc.callOperation("cleanup_local_installation", "", "global", { Confirmed: true }, "k"),
    ).resolves.toEqual([1]);
    expect(fake.calls.map((c) => c.args)).toEqual([
      { method: "load_x", projectRoot: "", workspacePlane: "local", payloadJson: "{}", actionKey: "" },
      {
        operation: "cleanup_local_installation",
        projectRoot: "",
        workspacePlane: "global",
        payloadJson: '{"Confirmed":true}',
        actionKey: "k",
      },
    ]);
  });

  it("reject with exactly the answer's error, or the parser's error for bad JSON", async () => {
    fake.on("invoke_method", () => ({ result_json: '{"a":1}', error: "坏了" }));
    await expect(ipc.callMethod("m")).rejects.toThrow(/^坏了$/);
    fake.on("invoke_method", () => ({ result_json: "{nope" }));
    await expect(ipc.callMethod("m")).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe("runWorkspaceOperation", () => {
  const req = { operation: "pull", projectRoot: "/p", actionKey: "operation:pull:d:/p" };

  it.each([
    ["nothing runs", { active: false }, "run_operation"],
    ["active without an id", { active: true, operation: "pull" }, "run_operation"],
    ["the same operation runs", { active: true, operationId: "o1", operation: "pull" }, "watch_operation"],
    ["an unnamed operation runs", { active: true, operationId: "o1", operation: "" }, "watch_operation"],
  ])("when %s it calls %s", async (_n, active, command) => {
    fake
      .on("get_active_operation", () => active)
      .on("run_operation", () => ({ result_json: '{"started":true}' }))
      .on("watch_operation", () => ({ result_json: '{"attached":true}' }));
    await ipc.runWorkspaceOperation({ ...req, payload: { X: 1 } });
    expect(fake.commands()).toEqual(["get_active_operation", command]);
    expect(fake.calls[0].args).toEqual({ projectRoot: "/p" });
    const sent = fake.calls[1].args;
    if (command === "watch_operation") {
      expect(sent).toEqual({ projectRoot: "/p", operationId: "o1", actionKey: req.actionKey, operation: "pull" });
    } else {
      expect(sent).toEqual({
        operation: "pull",
        projectRoot: "/p",
        workspacePlane: "local",
        payloadJson: '{"X":1}',
        actionKey: req.actionKey,
      });
    }
  });

  it("refuses when another operation runs there and starts nothing", async () => {
    fake.on("get_active_operation", () => ({ active: true, operationId: "o1", operation: "update_official" }));
    await expect(ipc.runWorkspaceOperation(req)).rejects.toThrow("该工作区正在执行 update_official，不能同时启动 pull");
    expect(fake.commands()).toEqual(["get_active_operation"]);
  });

  it("passes rejections and answer errors on", async () => {
    fake.on("get_active_operation", () => {
      throw "尚未连接";
    });
    await expect(ipc.runWorkspaceOperation(req)).rejects.toBe("尚未连接");
    fake.on("get_active_operation", () => ({ active: false })).on("run_operation", () => ({ error: "失败" }));
    await expect(ipc.runWorkspaceOperation({ operation: "pull", actionKey: "k" })).rejects.toThrow("失败");
    expect(fake.calls.at(-1)?.args).toMatchObject({ projectRoot: "", workspacePlane: "local", payloadJson: "{}" });
  });
});

describe("console update view", () => {
  const full = {
    ...envelope,
    result: {
      updateAvailable: {
        planId: "plan-0011223344556677",
        version: "1.14.0",
        code: "1014000",
        sequence: 7,
        releaseNotesMarkdown: "notes\nline",
        artifacts: [{ name: "a.zip", size: "12", sha256: "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=" }],
        applyDisposition: "APPLY_DISPOSITION_INTERNAL",
        priorReleaseNotes: [{ version: "1.13.100", code: 1013100, notes: "", notesUrl: "" }],
      },
    },
    status: {
      lastCheckAt: "2026-12-17T20:00:00Z",
      lastResult: "LAST_RESULT_UPDATE_AVAILABLE",
      nextAllowedAt: "2026-12-18T20:00:00+00:00",
      lastSeenSequence: "7",
      skippedCodes: ["1013005"],
      activeSession: {
        sessionId: "sess-1",
        phase: "SESSION_PHASE_COMPLETED",
        startedAt: "2026-12-17T19:00:00Z",
        error: { code: "ERROR_CODE_DISK", message: "m", retryable: true },
      },
      sidecar: { path: "", ipc: 3, version: "0.1.0" },
    },
  };

  it("decodes results and status with every field of the schema", () => {
    const v = toConsoleUpdateView(full);
    expect(v.currentVersion).toBe("1.13.99");
    expect(v.allowedChannels).toEqual(["stable", "dev"]);
    expect(availableUpdateVersion(v)).toBe("1.14.0");
    const kind = v.result.kind;
    expect(kind.case).toBe("updateAvailable");
    if (kind.case === "updateAvailable") {
      expect(kind.value.code).toBe(1014000n);
      expect(kind.value.artifacts[0].sha256).toHaveLength(32);
    }
    expect(v.status.skippedCodes).toEqual([1013005n]);
    expect(v.status.sidecar?.ipc).toBe(3);
  });

  it.each([
    ["upToDate", { upToDate: { sequence: "3", currentIsYanked: true } }],
    ["throttled", { throttled: { nextAllowedAt: "2026-12-18T00:00:00Z" } }],
    ["fallbackRequired", { fallbackRequired: { message: "手动", minCode: 1, maxCode: "2" } }],
    ["failed", { failed: { error: { code: "ERROR_CODE_NETWORK", message: "down", attempts: ["a"] } } }],
  ])("reads the %s case and offers no version", (kindCase, result) => {
    const v = toConsoleUpdateView({ ...envelope, result });
    expect(v.result.kind.case).toBe(kindCase);
    expect(availableUpdateVersion(v)).toBe("");
  });

  it("an envelope without allowedChannels yields an empty list", () => {
    const { allowedChannels: _drop, ...rest } = envelope;
    expect(toConsoleUpdateView(rest).allowedChannels).toEqual([]);
    expect(availableUpdateVersion(null)).toBe("");
  });

  it.each([
    ["an unknown key", { ...envelope, result: { upToDate: { surprise: 1 } } }],
    ["a key of another message", { ...envelope, status: { planId: "plan-1" } }],
    ["an unknown enumeration name", { ...envelope, status: { lastResult: "LAST_RESULT_MAYBE" } }],
    ["a bad timestamp", { ...envelope, result: { throttled: { nextAllowedAt: "tomorrow" } } }],
    ["two cases of the oneof", { ...envelope, result: { upToDate: {}, throttled: {} } }],
  ])("refuses %s", (_n, raw) => {
    expect(() => toConsoleUpdateView(raw)).toThrow(/cannot decode/);
  });
});

describe("event subscriptions", () => {
  it("deliver payloads and unsubscribe", async () => {
    const seen: unknown[] = [];
    const stop = await ipc.onOperationEvent((e) => seen.push(e));
    let intents = 0;
    const stopIntent = await ipc.onOpenIntent(() => intents++);
    fake.emit("operation-event", { actionKey: "k", message: "m" });
    fake.emit("open-intent", null);
    expect(seen).toEqual([{ actionKey: "k", message: "m" }]);
    expect(intents).toBe(1);
    stop();
    stopIntent();
    expect(fake.listenerCount("operation-event")).toBe(0);
    expect(fake.listenerCount("open-intent")).toBe(0);
  });
});
