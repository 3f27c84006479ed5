import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionSpec } from "../actions/registry";
import { createActionStore, type ActionStore } from "../actions/store";
import { setTransport } from "../ipc/transport";
import type { SavedConnection } from "../ipc/types";
import { deferred, FakeTransport } from "../test/fake-transport";
import { newConnectionDraft, type PullHistoryEntry } from "./model";
import { messageLine } from "../components/actions/progress";
import {
  createSessionFlows,
  NEED_TOTP_TEXT,
  NOT_UNLOCKED_TEXT,
  type FlowInputs,
  type FlowSetters,
} from "./session-flows";

type World = FlowInputs & Record<string, unknown>;

// Plain state behind the setters, readable by the flows as their newest inputs.
function harness(initial: Partial<World> = {}) {
  const world: World = {
    current: null,
    draft: newConnectionDraft(),
    probe: null,
    provisionConfirm: "",
    email: "",
    password: "",
    totp: "",
    rememberPassword: false,
    screen: "connect",
    pullHistory: [] as PullHistoryEntry[],
    ...initial,
  };
  const setter = (key: string) => (v: unknown) => {
    world[key] = typeof v === "function" ? (v as (old: unknown) => unknown)(world[key]) : v;
  };
  const names = [
    "Screen",
    "View",
    "Devices",
    "DraftState",
    "Probe",
    "ProvisionConfirm",
    "Current",
    "Ping",
    "DeviceSummary",
    "GlobalSettings",
    "Project",
    "PullHistory",
    "Email",
    "Password",
    "Totp",
    "RememberPassword",
    "Need2fa",
  ];
  const set = Object.fromEntries(
    names.map((n) => {
      const key = n === "DraftState" ? "draft" : n[0].toLowerCase() + n.slice(1);
      return [`set${n}`, setter(key)];
    }),
  ) as unknown as FlowSetters;
  const store: ActionStore = createActionStore();
  const flows = createSessionFlows(store, { current: world }, set);
  return { world, flows, store };
}

const conn = (over: Partial<SavedConnection> = {}): SavedConnection => ({
  ...newConnectionDraft(),
  id: "c1",
  label: "设备一",
  kind: "remote",
  ...over,
});

const loaded = (command: string) => (command === "invoke_method" ? { result_json: '{"Initialized":true}' } : undefined);

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  fake.on("invoke_method", () => loaded("invoke_method")).on("discover_connections", () => [conn()]);
});
afterEach(() => setTransport(null));

describe("unlock", () => {
  it("saves a changed e-mail first, then keeps the password when asked and loads the device", async () => {
    const saved: unknown[] = [];
    fake
      .on("save_connection", (a) => {
        saved.push(a);
        return a.conn;
      })
      .on("authenticate", () => ({ unlocked: true, need_2fa: false, error: "" }));
    const { world, flows } = harness({
      current: conn({ auth_email: "old@x" }),
      email: " new@x ",
      password: "pw",
      rememberPassword: true,
      screen: "unlock",
      need2fa: true,
    });
    await flows.unlock();
    expect(fake.commands()).toEqual([
      "save_connection",
      "authenticate",
      "save_connection",
      "invoke_method",
      "invoke_method",
      "discover_connections",
    ]);
    expect(saved[0]).toEqual({ conn: conn({ auth_email: "new@x" }) });
    expect(fake.calls[1].args).toEqual({
      email: " new@x ",
      password: "pw",
      totp: "",
      rememberDevice: true,
      retainPassword: true,
    });
    expect(saved[1]).toEqual({ conn: conn({ auth_email: "new@x", password_saved: true }), password: "pw" });
    expect(world).toMatchObject({
      screen: "console",
      password: "",
      need2fa: false,
      deviceSummary: { Initialized: true },
    });
  });

  it("unticked remember saves password_saved false without a password", async () => {
    const saved: Record<string, unknown>[] = [];
    fake
      .on("save_connection", (a) => {
        saved.push(a);
        return a.conn;
      })
      .on("authenticate", () => ({ unlocked: true, need_2fa: false, error: "" }));
    const { flows } = harness({ current: conn({ password_saved: true }), password: "pw", rememberPassword: false });
    await flows.unlock();
    expect(saved).toEqual([{ conn: conn({ password_saved: false }) }]);
  });

  it("a one-time code answer shows the code field and saves nothing", async () => {
    fake.on("authenticate", () => ({ unlocked: false, need_2fa: true, error: "" }));
    const { world, flows } = harness({ current: conn(), screen: "unlock" });
    await flows.unlock();
    expect(fake.commands()).toEqual(["authenticate", "discover_connections"]);
    expect(world).toMatchObject({ need2fa: true, screen: "unlock" });
  });

  // What each kind of answer leaves on the unlock's card and in the root: only
  // an unlocked answer reads as unlocked.
  it.each([
    {
      name: "unlocked",
      answer: { unlocked: true, need_2fa: false, error: "" },
      card: ["succeeded", "设备已解锁"],
      world: { screen: "console", need2fa: false },
    },
    {
      name: "the one-time code is needed",
      answer: { unlocked: false, need_2fa: true, error: "" },
      card: ["warning", NEED_TOTP_TEXT],
      world: { screen: "unlock", need2fa: true, password: "pw" },
    },
    {
      name: "not unlocked, no reason given",
      answer: { unlocked: false, need_2fa: false, error: "" },
      card: ["failed", NOT_UNLOCKED_TEXT],
      world: { screen: "unlock", need2fa: false, password: "pw" },
    },
    {
      name: "an error",
      answer: { unlocked: false, need_2fa: false, error: "主密码错误" },
      card: ["failed", "主密码错误"],
      world: { screen: "unlock", need2fa: false, password: "pw" },
    },
  ])("an answer of $name", async ({ answer, card, world: expected }) => {
    fake.on("authenticate", () => answer).on("save_connection", (a) => a.conn);
    const { world, flows, store } = harness({ current: conn(), screen: "unlock", password: "pw", need2fa: false });
    await flows.unlock();
    const record = store.getState().records.get("session:unlock:c1")!;
    expect([record.warning ? "warning" : record.status, messageLine(record)]).toEqual(card);
    expect(world).toMatchObject(expected);
  });

  it("an answer with an error fails the action and changes nothing", async () => {
    fake.on("authenticate", () => ({ unlocked: false, need_2fa: false, error: "主密码错误" }));
    const { world, flows, store } = harness({ current: conn(), screen: "unlock", password: "bad" });
    await flows.unlock();
    expect(store.getState().records.get("session:unlock:c1")).toMatchObject({ status: "failed", error: "主密码错误" });
    expect(world).toMatchObject({ screen: "unlock", password: "bad" });
  });
});

describe("other flows", () => {
  it("disconnect swallows the command's error and returns to the connect screen", async () => {
    fake.on("disconnect", () => {
      throw "尚未连接";
    });
    const { world, flows } = harness({ current: conn(), screen: "console" });
    await flows.disconnect();
    expect(world).toMatchObject({ screen: "connect", current: null, ping: null, deviceSummary: null });
  });

  it("a pull that fails with a lock error moves to the unlock screen; a success is recorded", async () => {
    fake
      .on("get_active_operation", () => ({ active: false }))
      .on("run_operation", () => ({ error: 'status: Unauthenticated, message: "locked"' }));
    const { world, flows } = harness({ current: conn(), screen: "console" });
    await flows.pull("Global", "", "global");
    expect(world.screen).toBe("unlock");
    expect(fake.calls.at(-1)?.args).toEqual({
      operation: "pull",
      projectRoot: "",
      workspacePlane: "global",
      payloadJson: "{}",
      actionKey: "operation:pull:c1:global",
    });
    fake.on("run_operation", () => ({ result_json: '{"ok":true}' }));
    world.screen = "console";
    await flows.pull("项目", "/p", "local");
    expect(world.screen).toBe("console");
    expect((world.pullHistory as PullHistoryEntry[])[0]).toMatchObject({ title: "项目", result: { ok: true } });
  });

  it("save and connect of an SSH draft without a probe runs the probe instead", async () => {
    fake.on("probe_remote_host", () => ({ result_json: '{"Reachable":true,"ListenReady":false}' }));
    const { world, flows, store } = harness({ draft: conn({ id: "", kind: "ssh", ssh_host: " U@Host " }) });
    await flows.saveAndConnect();
    expect(fake.commands()).toEqual(["probe_remote_host"]);
    expect(fake.calls[0].args).toEqual({ sshTarget: "U@Host" });
    expect(world.probe).toEqual({ Reachable: true, ListenReady: false });
    expect(store.getState().records.get("device:probe:U@Host")?.resources).toEqual([
      "device:u@host",
      "console:connections",
    ]);
  });

  it("a deploy saves and connects even when its verify record is not ready", async () => {
    fake
      .on("provision_remote_host", () => ({ result_json: '{"Verify":{"ListenReady":false}}' }))
      .on("save_connection", (a) => ({ ...(a.conn as SavedConnection), id: "new-id" }))
      .on("connect_target", () => ({ version: "1", instance_id: "i", unlocked: false }));
    const { world, flows } = harness({
      draft: conn({ id: "", label: " ", kind: "ssh", ssh_host: "host" }),
      provisionConfirm: "host",
    });
    await flows.provision();
    expect(fake.calls[0].args).toEqual({
      alias: "host",
      sshTarget: "host",
      confirm: "host",
      actionKey: "operation:provision:host",
    });
    expect(fake.commands()).toEqual([
      "provision_remote_host",
      "save_connection",
      "discover_connections",
      "connect_target",
    ]);
    expect(world).toMatchObject({ provisionConfirm: "", screen: "unlock", current: { id: "new-id" } });
  });

  it("changing the draft's kind or SSH host clears the probe and the confirmation", () => {
    const { world, flows } = harness({ probe: { Reachable: true }, provisionConfirm: "x" });
    flows.setDraft({ ...world.draft, label: "renamed" });
    expect(world.probe).toEqual({ Reachable: true });
    flows.setDraft({ ...world.draft, ssh_host: "other" });
    expect(world).toMatchObject({ probe: null, provisionConfirm: "" });
  });

  it("restart stops, waits, reconnects the same connection and lands by its lock state", async () => {
    vi.useFakeTimers();
    fake
      .on("stop_service", () => null)
      .on("connect_target", () => ({ version: "2", instance_id: "i", unlocked: false }));
    const { world, flows } = harness({ current: conn(), screen: "console" });
    const done = flows.restartAndReconnect();
    await vi.advanceTimersByTimeAsync(1199);
    expect(fake.commands()).toEqual(["stop_service"]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    vi.useRealTimers();
    expect(fake.commands()).toEqual(["stop_service", "connect_target"]);
    expect(world).toMatchObject({ screen: "unlock", deviceSummary: null, current: { id: "c1" } });
  });

  it("delete takes the rediscovered list", async () => {
    fake.on("delete_connection", () => null).on("discover_connections", () => []);
    const { world, flows } = harness({ devices: [conn()] });
    await flows.deleteConnection("c1");
    expect(fake.calls[0].args).toEqual({ id: "c1" });
    expect(world.devices).toEqual([]);
  });
});

// Every flow's action description, and what a refusal or a failure leaves: the
// root's state exactly as it was.
describe("flow table", () => {
  const A = conn();
  const sshDraft = conn({ id: "", kind: "ssh", ssh_host: "Box" });
  type Flows = ReturnType<typeof harness>["flows"];
  const rows: {
    name: string;
    run: (f: Flows) => Promise<void>;
    world: Partial<World>;
    spec: Record<string, unknown>;
    blocker: ReturnType<typeof actionSpec>;
    failing: [string, (a: Record<string, unknown>) => unknown];
  }[] = [
    {
      name: "connect",
      run: (f) => f.connect(A),
      world: {},
      spec: {
        key: "session:connect:c1",
        label: "正在连接 设备一",
        deviceId: "c1",
        resources: ["session"],
        kind: "session",
        successMessage: "已连接 设备一",
      },
      blocker: actionSpec("session:unlock:c1", "正在解锁设备", "c1", ["session"], "session"),
      failing: ["connect_target", () => Promise.reject("transport error")],
    },
    {
      name: "probe",
      run: (f) => f.probe(),
      world: { draft: sshDraft },
      spec: {
        key: "device:probe:Box",
        label: "正在检测 Box",
        deviceId: "console",
        resources: ["device:box", "console:connections"],
        kind: "read",
        successMessage: "远端检测完成",
      },
      blocker: actionSpec("connections:save:new", "正在保存连接", "console", ["console:connections"], "write"),
      failing: ["probe_remote_host", () => ({ error: "ssh: no route" })],
    },
    {
      name: "provision",
      run: (f) => f.provision(),
      world: { draft: sshDraft, provisionConfirm: "Box" },
      spec: {
        key: "operation:provision:Box",
        label: "正在置备 Box",
        deviceId: "console",
        resources: ["device:box", "console:connections"],
        kind: "operation",
        successMessage: "远端置备完成",
      },
      blocker: actionSpec("device:probe:box", "正在检测 box", "console", ["device:box"], "read"),
      failing: ["provision_remote_host", () => ({ error: "确认文本不符" })],
    },
    {
      name: "save",
      run: (f) => f.saveAndConnect(),
      world: { draft: conn({ id: "" }) },
      spec: {
        key: "connections:save:new",
        label: "正在保存连接",
        deviceId: "console",
        resources: ["console:connections"],
        kind: "write",
        successMessage: "连接已保存",
      },
      blocker: actionSpec("connections:list", "加载设备连接", "console", ["console:connections"], "read"),
      failing: ["save_connection", () => Promise.reject("写入失败")],
    },
    {
      name: "unlock",
      run: (f) => f.unlock(),
      world: { current: A, screen: "unlock" },
      spec: {
        key: "session:unlock:c1",
        label: "正在解锁设备",
        deviceId: "c1",
        resources: ["session"],
        kind: "session",
        successMessage: "设备已解锁",
      },
      blocker: actionSpec("operation:pull:c1:global", "正在拉取 Global 资产", "c1", ["workspace:global"], "operation"),
      failing: ["authenticate", () => ({ unlocked: false, need_2fa: false, error: "主密码错误" })],
    },
    {
      name: "disconnect",
      run: (f) => f.disconnect(),
      world: { current: A, screen: "console" },
      spec: {
        key: "session:disconnect:c1",
        label: "正在断开设备",
        deviceId: "c1",
        resources: ["session"],
        kind: "session",
        successMessage: "设备已断开",
      },
      blocker: actionSpec("session:restart:c1", "正在重启服务并重连", "c1", ["session"], "session"),
      failing: ["disconnect", () => Promise.reject("尚未连接")],
    },
    {
      name: "refresh",
      run: (f) => f.refresh(),
      world: { current: A, screen: "console" },
      spec: {
        key: "device:refresh:c1",
        label: "正在刷新设备状态",
        deviceId: "c1",
        resources: ["workspace:global"],
        kind: "read",
        successMessage: "设备状态已刷新",
      },
      blocker: actionSpec("requires:save:c1:global", "保存订阅", "c1", ["workspace:global"], "write"),
      failing: ["invoke_method", () => ({ error: "未知服务方法: load_device_summary" })],
    },
    {
      name: "restart",
      run: (f) => f.restartAndReconnect(),
      world: { current: A, screen: "console" },
      spec: {
        key: "session:restart:c1",
        label: "正在重启服务并重连",
        deviceId: "c1",
        resources: ["session"],
        kind: "session",
        successMessage: "服务已重启",
      },
      blocker: actionSpec("operation:pull:c1:/p", "正在拉取 p 资产", "c1", ["workspace:/p"], "operation"),
      failing: ["stop_service", () => Promise.reject("stop refused")],
    },
    {
      name: "pull",
      run: (f) => f.pull("Global", "", "global"),
      world: { current: A, screen: "console" },
      spec: {
        key: "operation:pull:c1:global",
        label: "正在拉取 Global 资产",
        deviceId: "c1",
        resources: ["workspace:global"],
        kind: "operation",
        successMessage: "Global 资产拉取完成",
      },
      blocker: actionSpec("requires:save:c1:global", "保存订阅", "c1", ["workspace:global"], "write"),
      failing: ["run_operation", () => ({ error: "该工作区正在执行 sync，不能同时启动 pull" })],
    },
    {
      name: "delete connection",
      run: (f) => f.deleteConnection("c1"),
      world: { devices: [A] },
      spec: {
        key: "connections:delete:c1",
        label: "正在删除连接",
        deviceId: "console",
        resources: ["console:connections"],
        kind: "write",
        successMessage: "连接已删除",
      },
      blocker: actionSpec(
        "connections:password:c1",
        "正在读取已保存的主密码",
        "console",
        ["console:connections"],
        "read",
      ),
      failing: ["delete_connection", () => Promise.reject("没有这个连接")],
    },
  ];

  // What a refused or failed flow must leave alone (connect's form reset runs
  // before admission on purpose, so the form fields are not part of it).
  const kept = (w: World) =>
    JSON.stringify(
      [
        "screen",
        "view",
        "current",
        "ping",
        "deviceSummary",
        "globalSettings",
        "devices",
        "draft",
        "probe",
        "provisionConfirm",
        "pullHistory",
      ].map((k) => w[k] ?? null),
    );

  it.each(rows)("$name: refused while another action holds what it needs", async (row) => {
    const { world, flows, store } = harness(row.world);
    const hold = deferred<void>();
    void store.run(row.blocker, () => hold.promise);
    const before = kept(world);
    await row.run(flows);
    expect(kept(world)).toBe(before);
    expect(store.getState().records.get(`refused:${row.spec.key as string}`)).toMatchObject({
      status: "failed",
      error: `需等待“${row.blocker.label}”完成`,
    });
    expect(fake.commands().filter((c) => c !== "discover_connections")).toEqual([]);
    hold.resolve();
  });

  it.each(rows)("$name: a failure is its action's and changes nothing", async (row) => {
    fake.on(row.failing[0], row.failing[1]);
    const { world, flows, store } = harness(row.world);
    const before = kept(world);
    await row.run(flows);
    const record = store.getState().records.get(row.spec.key as string);
    expect(record).toMatchObject(row.spec);
    if (row.name === "disconnect") {
      // Its native error is swallowed: disconnect always lands on the connect screen.
      expect(record?.status).toBe("succeeded");
      expect(world).toMatchObject({ screen: "connect", current: null });
    } else {
      expect(record?.status).toBe("failed");
      expect(kept(world)).toBe(before);
    }
  });
});
