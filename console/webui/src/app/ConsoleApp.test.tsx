// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ActionProvider } from "../actions/provider";
import { actionSpec } from "../actions/registry";
import { createActionStore, type ActionStore } from "../actions/store";
import { setTransport } from "../ipc/transport";
import type { SavedConnection } from "../ipc/types";
import { deferred, FakeTransport } from "../test/fake-transport";
import { ConsoleApp } from "./ConsoleApp";
import { LAST_CONNECTION_KEY, newConnectionDraft } from "./model";

const envelope = {
  currentVersion: "1.13.99",
  channel: "stable",
  allowedChannels: ["stable", "dev"],
  canAutoInstall: false,
  result: { throttled: {} },
  status: {},
};

const conn = (id: string, over: Partial<SavedConnection> = {}): SavedConnection => ({
  ...newConnectionDraft(),
  id,
  label: `设备${id}`,
  kind: "remote",
  ...over,
});

let fake: FakeTransport;
let store: ActionStore;

function baseHandlers(stored: SavedConnection[] = [], discovered = stored) {
  fake
    .on("check_console_update", () => envelope)
    .on("list_connections", () => stored)
    .on("discover_connections", () => discovered)
    .on("take_open_intent", () => null)
    .on("get_active_operation", () => ({ active: false }))
    .on("invoke_method", ({ method }) => ({
      result_json: JSON.stringify(
        method === "load_device_summary"
          ? { Initialized: true, RepoConnected: true, Platform: "linux/amd64", Projects: [{ Root: "/p", Name: "p" }] }
          : { RepoURL: "" },
      ),
    }));
}

function renderApp() {
  store = createActionStore();
  return render(
    <ActionProvider store={store}>
      <ConsoleApp />
    </ActionProvider>,
  );
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("start-up", () => {
  it("with nothing stored checks for updates, lists, drains and stays on the connect screen", async () => {
    baseHandlers();
    renderApp();
    await waitFor(() => expect(fake.commands()).toContain("discover_connections"));
    expect(fake.calls.find((c) => c.command === "check_console_update")?.args).toEqual({ force: false });
    expect(fake.commands().filter((c) => c === "check_console_update")).toHaveLength(1);
    expect(fake.commands()).toContain("take_open_intent");
    expect(fake.commands()).not.toContain("connect_target");
    expect(screen.getByTestId("screen-connect")).toBeInTheDocument();
    expect(screen.getByRole("navigation", { name: "位置" })).toHaveTextContent("Zub Console设备");
    expect(store.getState().records.get("connections:list")).toMatchObject({ status: "succeeded", kind: "read" });
  });

  it("connects the last used connection with a saved password and reads that password on the unlock screen", async () => {
    const A = conn("A", { password_saved: true });
    const B = conn("B", { password_saved: true, host: "10.0.0.2", port: 9, tls: true, auth_email: "me@x" });
    baseHandlers([A, B]);
    localStorage.setItem(LAST_CONNECTION_KEY, "B");
    fake
      .on("connect_target", () => ({ version: "1", instance_id: "inst-123456789", unlocked: false }))
      .on("load_saved_password", () => "secret")
      .on("authenticate", () => ({ unlocked: false, need_2fa: true, error: "" }));
    renderApp();
    await waitFor(() => expect(screen.getByTestId("screen-unlock")).toBeInTheDocument());
    expect(fake.calls.find((c) => c.command === "connect_target")?.args).toEqual({
      kind: "remote",
      host: "10.0.0.2",
      port: 9,
      sshHost: "",
      sshUser: "",
      tls: true,
      tlsServerName: "",
    });
    await waitFor(() => expect(fake.commands()).toContain("authenticate"));
    expect(fake.calls.find((c) => c.command === "load_saved_password")?.args).toEqual({ id: "B" });
    expect(fake.calls.find((c) => c.command === "authenticate")?.args).toEqual({
      email: "me@x",
      password: "secret",
      totp: "",
      rememberDevice: true,
      retainPassword: true,
    });
    expect(localStorage.getItem(LAST_CONNECTION_KEY)).toBe("B");
  });

  it("does not connect when the list or discovery fails, keeping the stored list", async () => {
    baseHandlers([conn("A", { password_saved: true })]);
    fake.on("discover_connections", () => {
      throw "发现失败";
    });
    renderApp();
    await waitFor(() => expect(store.getState().records.get("connections:list")?.status).toBe("failed"));
    expect(fake.commands()).not.toContain("connect_target");
    expect(screen.getByTestId("screen-connect")).toHaveTextContent("1 台");
  });

  it("an unreadable device list says so in its card until it is read again", async () => {
    const path = "/home/me/.config/zub-console/connections.json";
    let stored: SavedConnection[] | null = null;
    baseHandlers();
    fake.on("list_connections", () => {
      if (stored) return stored;
      throw `解析设备连接文件 ${JSON.stringify(path)} 失败: duplicate field \`id\` at line 1 column 15`;
    });
    renderApp();
    await waitFor(() => expect(store.getState().records.get("connections:list")?.status).toBe("failed"));
    const list = within(screen.getByTestId("device-list"));
    expect(list.getByText(path)).toBeInTheDocument();
    expect(list.getByText("duplicate field `id` at line 1 column 15")).toBeInTheDocument();
    expect(list.queryByText("还没有保存的设备")).toBeNull();
    expect(fake.commands()).not.toContain("discover_connections");

    // Mended: read again on request, the devices show and the card is gone.
    stored = [conn("A")];
    fireEvent.click(list.getByRole("button", { name: "重新读取" }));
    await waitFor(() => expect(screen.getByTestId("device-list")).toHaveTextContent("1 台"));
    expect(screen.queryByTestId("device-list-unreadable")).toBeNull();
    expect(fake.commands()).not.toContain("connect_target");
  });
});

describe("open intents", () => {
  it("unlock-local connects the built-in local record and forces the unlock screen", async () => {
    baseHandlers();
    let intents = ["unlock-local"];
    fake
      .on("take_open_intent", () => intents.shift() ?? null)
      .on("connect_target", () => ({ version: "1", instance_id: "i", unlocked: true }));
    renderApp();
    await waitFor(() => expect(screen.getByTestId("screen-unlock")).toBeInTheDocument());
    expect(fake.calls.find((c) => c.command === "connect_target")?.args).toMatchObject({
      kind: "local",
      host: "127.0.0.1",
    });
    expect(screen.getByTestId("screen-unlock")).toHaveTextContent("解锁 本机");
    expect(store.getState().records.get("session:connect:local")?.status).toBe("succeeded");
    intents = [];
  });

  it("prefers a stored local connection", async () => {
    const mine = conn("L1", { kind: "local", label: "我的本机" });
    baseHandlers([mine]);
    const intents = ["unlock-local"];
    fake
      .on("take_open_intent", () => intents.shift() ?? null)
      .on("connect_target", () => ({ version: "1", instance_id: "i", unlocked: false }));
    renderApp();
    await waitFor(() => expect(screen.getByTestId("screen-unlock")).toHaveTextContent("解锁 我的本机"));
  });

  it("connects the built-in local record when the saved connections cannot be read", async () => {
    baseHandlers();
    const intents = ["unlock-local"];
    fake
      .on("take_open_intent", () => intents.shift() ?? null)
      .on("list_connections", () => {
        throw "读取连接失败";
      })
      .on("connect_target", () => ({ version: "1", instance_id: "i", unlocked: false }));
    renderApp();
    await waitFor(() => expect(screen.getByTestId("screen-unlock")).toHaveTextContent("解锁 本机"));
    expect(fake.calls.find((c) => c.command === "connect_target")?.args).toMatchObject({ kind: "local" });
  });

  it("a failing take ends the drain; the next event drains again", async () => {
    baseHandlers();
    let fail = true;
    fake.on("take_open_intent", () => {
      if (fail) throw "取意图失败";
      return null;
    });
    renderApp();
    await waitFor(() => expect(fake.listenerCount("open-intent")).toBe(1));
    await waitFor(() => expect(fake.commands().filter((c) => c === "take_open_intent")).toHaveLength(1));
    fail = false;
    act(() => fake.emit("open-intent", null));
    await waitFor(() => expect(fake.commands().filter((c) => c === "take_open_intent")).toHaveLength(2));
  });

  it("an event during a drain gives one more pass", async () => {
    baseHandlers();
    const first = deferred<string | null>();
    let takes = 0;
    fake.on("take_open_intent", () => (++takes === 1 ? first.promise : null));
    renderApp();
    await waitFor(() => expect(fake.listenerCount("open-intent")).toBe(1));
    act(() => fake.emit("open-intent", null));
    act(() => fake.emit("open-intent", null));
    expect(takes).toBe(1);
    await act(async () => first.resolve(null));
    await waitFor(() => expect(takes).toBe(2));
    await act(async () => {});
    expect(takes).toBe(2);
  });
});

describe("console screen", () => {
  async function connected() {
    baseHandlers([conn("A", { password_saved: true })]);
    fake.on("connect_target", () => ({ version: "2", instance_id: "abcdefghijkl", unlocked: true }));
    renderApp();
    await waitFor(() => expect(screen.getByTestId("view-overview")).toBeInTheDocument());
  }

  it("loads the device under the connect key and fills the top bar", async () => {
    await connected();
    const loads = fake.calls.filter((c) => c.command === "invoke_method");
    expect(loads.map((c) => c.args)).toEqual([
      {
        method: "load_device_summary",
        projectRoot: "",
        workspacePlane: "global",
        payloadJson: "{}",
        actionKey: "session:connect:A",
      },
      {
        method: "load_global_settings",
        projectRoot: "",
        workspacePlane: "global",
        payloadJson: "{}",
        actionKey: "session:connect:A",
      },
    ]);
    const slot = screen.getByTestId("topbar-slot");
    expect(slot).toHaveTextContent("私仓已连接");
    expect(slot).toHaveTextContent("linux/amd64");
    expect(slot).toHaveTextContent("实例 …ghijkl");
    expect(screen.getByRole("navigation", { name: "位置" })).toHaveTextContent("设备A概览");
    // The observer watches the device-wide workspace and every project.
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.command === "get_active_operation").map((c) => c.args.projectRoot)).toEqual(
        expect.arrayContaining(["", "/p"]),
      ),
    );
  });

  it("moves to the unlock screen on a lock failure of this device, not of another", async () => {
    await connected();
    await act(async () => {
      await store.run(actionSpec("x:other", "别的", "B", [], "read"), () => Promise.reject("Unauthenticated"));
    });
    expect(screen.queryByTestId("screen-unlock")).toBeNull();
    await act(async () => {
      await store.run(actionSpec("x:mine", "我的", "A", [], "read"), () =>
        Promise.reject('status: Unauthenticated, message: "CONSOLE_UNLOCK_REQUIRED"'),
      );
    });
    expect(screen.getByTestId("screen-unlock")).toBeInTheDocument();
  });

  it("shows the busy overlay with the session action's label", async () => {
    await connected();
    const hold = deferred<void>();
    act(() => void store.run(actionSpec("session:x:A", "正在忙", "A", ["session"], "session"), () => hold.promise));
    expect(screen.getByTestId("busy-overlay")).toHaveTextContent("正在忙，完成前已锁定其他操作");
    expect(screen.getByTestId("busy-label")).toHaveTextContent("正在忙");
    await act(async () => hold.resolve());
    expect(screen.queryByTestId("busy-overlay")).toBeNull();
  });
});

describe("saved-password sign-in", () => {
  it("a wrong saved password fails like a typed one, stays in the form and is not tried again", async () => {
    const A = conn("A", { password_saved: true, auth_email: "me@x" });
    baseHandlers([A]);
    fake
      .on("connect_target", () => ({ version: "2", instance_id: "i", unlocked: false }))
      .on("load_saved_password", () => "stale")
      .on("authenticate", () => ({ unlocked: false, need_2fa: false, error: "主密码错误" }));
    renderApp();
    await waitFor(() => expect(store.getState().records.get("session:unlock:A")?.status).toBe("failed"));
    expect(screen.getByLabelText("主密码")).toHaveValue("stale");
    expect(screen.getByLabelText("Bitwarden 邮箱")).toHaveValue("me@x");
    expect(screen.getByRole("checkbox", { name: "用系统凭据库保存这个连接的主密码" })).toHaveAttribute(
      "aria-checked",
      "true",
    );
    // Leaving the screen and coming back (a lock failure) starts no second try.
    await act(async () => {
      await store.run(actionSpec("x:mine", "我的", "A", [], "read"), () => Promise.reject("会话已锁定"));
    });
    expect(screen.getByText("会话已锁定", { selector: "[data-testid=screen-unlock] *" })).toBeInTheDocument();
    expect(fake.commands().filter((c) => c === "authenticate")).toHaveLength(1);
    expect(fake.commands().filter((c) => c === "load_saved_password")).toHaveLength(1);
  });

  it("a new connect of the device reads the saved password again", async () => {
    const A = conn("A", { password_saved: true });
    baseHandlers([A]);
    fake
      .on("connect_target", () => ({ version: "2", instance_id: "i", unlocked: false }))
      .on("load_saved_password", () => "pw")
      .on("authenticate", () => ({ unlocked: false, need_2fa: false, error: "主密码错误" }))
      .on("disconnect", () => null);
    renderApp();
    await waitFor(() => expect(fake.commands().filter((c) => c === "authenticate")).toHaveLength(1));
    fireEvent.click(await screen.findByRole("button", { name: "返回" }));
    await waitFor(() => expect(screen.getByTestId("screen-connect")).toBeInTheDocument());
    fireEvent.click(within(screen.getByTestId("device-list")).getByRole("button", { name: "连接" }));
    await waitFor(() => expect(fake.commands().filter((c) => c === "authenticate")).toHaveLength(2));
    expect(fake.commands().filter((c) => c === "load_saved_password")).toHaveLength(2);
  });
});
