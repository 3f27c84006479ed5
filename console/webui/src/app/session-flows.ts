// The connection and session flows of the root: each runs as one action of
// the registry and changes the root's state only when its action succeeded.
import type { Dispatch, SetStateAction } from "react";
import { ActionResources, actionSpec } from "../actions/registry";
import type { ActionStore } from "../actions/store";
import * as ipc from "../ipc/commands";
import type { ConnectProbe, PingInfo, SavedConnection } from "../ipc/types";
import {
  isLockError,
  newConnectionDraft,
  pushPullHistory,
  writeLastConnectionId,
  type ConsoleView,
  type DeviceSummary,
  type GlobalSettings,
  type ProjectEntry,
  type PullHistoryEntry,
  type Screen,
} from "./model";

export interface LoadedDevice {
  device: DeviceSummary;
  globalSettings: GlobalSettings;
}

// The values a flow reads at each of its steps: the newest, not those of the
// render that started it.
export interface FlowInputs {
  current: SavedConnection | null;
  draft: SavedConnection;
  probe: ConnectProbe | null;
  provisionConfirm: string;
  email: string;
  password: string;
  totp: string;
  rememberPassword: boolean;
}

type Setter<T> = Dispatch<SetStateAction<T>>;

export interface FlowSetters {
  setScreen: Setter<Screen>;
  setView: Setter<ConsoleView>;
  setDevices: Setter<SavedConnection[]>;
  setDraftState: Setter<SavedConnection>;
  setProbe: Setter<ConnectProbe | null>;
  setProvisionConfirm: Setter<string>;
  setCurrent: Setter<SavedConnection | null>;
  setPing: Setter<PingInfo | null>;
  setDeviceSummary: Setter<DeviceSummary | null>;
  setGlobalSettings: Setter<GlobalSettings | null>;
  setProject: Setter<ProjectEntry | null>;
  setPullHistory: Setter<PullHistoryEntry[]>;
  setEmail: Setter<string>;
  setPassword: Setter<string>;
  setTotp: Setter<string>;
  setRememberPassword: Setter<boolean>;
  setNeed2fa: Setter<boolean>;
  setSessionSeq?: Setter<number>;
}

// What an unlock that did not unlock says on its card.
export const NEED_TOTP_TEXT = "需要两步验证码：输入验证器或邮件里的一次性验证码，再点「解锁」。";
export const NOT_UNLOCKED_TEXT = "设备仍处于锁定状态：zub-server 没有解锁，也没有说明原因。检查邮箱与主密码后重试。";

export const connectionsSpec = (key: string, label: string, kind: "read" | "write", success?: string) =>
  actionSpec(key, label, "console", [ActionResources.connections], kind, success);

export function createSessionFlows(store: ActionStore, latest: { current: FlowInputs }, set: FlowSetters) {
  const loadDevice = async (actionKey: string): Promise<LoadedDevice> => {
    const [device, settings] = await Promise.all([
      ipc.callMethod<DeviceSummary>("load_device_summary", "", "global", {}, actionKey),
      ipc.callMethod<GlobalSettings>("load_global_settings", "", "global", {}, actionKey),
    ]);
    return { device, globalSettings: settings };
  };

  const connect = async (conn: SavedConnection, forceUnlock = false) => {
    set.setEmail(conn.auth_email ?? "");
    set.setPassword("");
    set.setRememberPassword(conn.password_saved);
    set.setNeed2fa(false);
    set.setTotp("");
    const spec = actionSpec(
      `session:connect:${conn.id}`,
      `正在连接 ${conn.label}`,
      conn.id,
      [ActionResources.session],
      "session",
      `已连接 ${conn.label}`,
    );
    const outcome = await store.run(spec, async () => {
      const answer = await ipc.connectTarget(conn);
      const loaded = answer.unlocked ? await loadDevice(spec.key) : null;
      return { answer, loaded };
    });
    if (!outcome.ok) return;
    const { answer, loaded } = outcome.value;
    writeLastConnectionId(conn.id);
    set.setSessionSeq?.((n) => n + 1);
    set.setCurrent(conn);
    set.setPing(answer);
    set.setDeviceSummary(loaded?.device ?? null);
    set.setGlobalSettings(loaded?.globalSettings ?? null);
    set.setProject(null);
    set.setView("overview");
    set.setScreen(forceUnlock ? "unlock" : answer.unlocked ? "console" : "unlock");
  };

  const setDraft = (next: SavedConnection) => {
    const prev = latest.current.draft;
    if (next.kind !== prev.kind || next.ssh_host !== prev.ssh_host) {
      set.setProbe(null);
      set.setProvisionConfirm("");
    }
    latest.current.draft = next;
    set.setDraftState(next);
  };

  const runProbe = async () => {
    const target = latest.current.draft.ssh_host.trim();
    if (!target) return;
    const spec = actionSpec(
      `device:probe:${target}`,
      `正在检测 ${target}`,
      "console",
      [ActionResources.sshHost(target), ActionResources.connections],
      "read",
      "远端检测完成",
    );
    const outcome = await store.run(spec, () => ipc.probeRemoteHost<ConnectProbe>(target), { force: true });
    if (outcome.ok) set.setProbe(outcome.value);
  };

  const saveAndConnect = async (skipCheck = false) => {
    const d = latest.current.draft;
    if (d.kind === "ssh" && !skipCheck && !latest.current.probe?.ListenReady) {
      await runProbe();
      return;
    }
    const spec = connectionsSpec(`connections:save:${d.id || "new"}`, "正在保存连接", "write", "连接已保存");
    const outcome = await store.run(spec, async () => {
      const stored = await ipc.saveConnection(d);
      const discovered = await ipc.discoverConnections();
      return { stored, discovered };
    });
    if (!outcome.ok) return;
    set.setDraftState(outcome.value.stored);
    latest.current.draft = outcome.value.stored;
    set.setDevices(outcome.value.discovered);
    await connect(outcome.value.stored, false);
  };

  const provision = async () => {
    const d = latest.current.draft;
    const target = d.ssh_host.trim();
    if (!target) return;
    const spec = actionSpec(
      `operation:provision:${target}`,
      `正在置备 ${target}`,
      "console",
      [ActionResources.sshHost(target), ActionResources.connections],
      "operation",
      "远端置备完成",
    );
    const outcome = await store.run(spec, () =>
      ipc.provisionRemoteHost<{ Verify?: ConnectProbe }>({
        alias: d.label.trim() || target,
        sshTarget: target,
        confirm: latest.current.provisionConfirm,
        actionKey: spec.key,
      }),
    );
    if (!outcome.ok) return;
    set.setProbe(outcome.value.Verify ?? null);
    set.setProvisionConfirm("");
    await saveAndConnect(true);
  };

  const unlock = async (given?: string) => {
    const cur = latest.current.current;
    if (!cur) return;
    const form = latest.current;
    const pw = given ?? form.password;
    const retain = given !== undefined ? true : form.rememberPassword;
    const trimmed = form.email.trim();
    const spec = actionSpec(
      `session:unlock:${cur.id}`,
      "正在解锁设备",
      cur.id,
      [ActionResources.session],
      "session",
      "设备已解锁",
    );
    const outcome = await store.run(
      spec,
      async () => {
        let stored = cur;
        if ((cur.auth_email ?? "") !== trimmed) {
          stored = await ipc.saveConnection({ ...cur, auth_email: trimmed });
        }
        const answer = await ipc.authenticate(form.email, pw, form.totp, true, retain);
        if (answer.error) throw new Error(answer.error);
        if (!answer.unlocked && !answer.need_2fa) throw new Error(NOT_UNLOCKED_TEXT);
        let loaded: LoadedDevice | null = null;
        if (answer.unlocked) {
          stored = await ipc.saveConnection(
            { ...stored, auth_email: trimmed, password_saved: retain },
            retain ? pw : undefined,
          );
          loaded = await loadDevice(spec.key);
        }
        const discovered = await ipc.discoverConnections();
        return { answer, stored, loaded, discovered };
      },
      { warning: ({ answer }) => (answer.unlocked ? undefined : NEED_TOTP_TEXT) },
    );
    if (!outcome.ok) return;
    const { answer, stored, loaded, discovered } = outcome.value;
    set.setCurrent(stored);
    set.setDevices(discovered);
    if (answer.need_2fa) {
      set.setNeed2fa(true);
      return;
    }
    if (answer.unlocked && loaded) {
      set.setPassword("");
      set.setTotp("");
      set.setNeed2fa(false);
      set.setDeviceSummary(loaded.device);
      set.setGlobalSettings(loaded.globalSettings);
      set.setScreen("console");
    }
  };

  const disconnectFlow = async () => {
    const cur = latest.current.current;
    if (!cur) return;
    const spec = actionSpec(
      `session:disconnect:${cur.id}`,
      "正在断开设备",
      cur.id,
      [ActionResources.session],
      "session",
      "设备已断开",
    );
    const outcome = await store.run(spec, async () => {
      await ipc.disconnect().catch(() => null);
    });
    if (!outcome.ok) return;
    set.setScreen("connect");
    set.setCurrent(null);
    set.setPing(null);
    set.setDeviceSummary(null);
    set.setGlobalSettings(null);
  };

  const refresh = async () => {
    const cur = latest.current.current;
    if (!cur) return;
    const spec = actionSpec(
      `device:refresh:${cur.id}`,
      "正在刷新设备状态",
      cur.id,
      [ActionResources.globalWorkspace],
      "read",
      "设备状态已刷新",
    );
    const outcome = await store.run(spec, () => loadDevice(spec.key), { force: true });
    if (!outcome.ok) return;
    set.setDeviceSummary(outcome.value.device);
    set.setGlobalSettings(outcome.value.globalSettings);
  };

  const restartAndReconnect = async () => {
    const conn = latest.current.current;
    if (!conn) return;
    const spec = actionSpec(
      `session:restart:${conn.id}`,
      "正在重启服务并重连",
      conn.id,
      [ActionResources.session],
      "session",
      "服务已重启",
    );
    const outcome = await store.run(spec, async () => {
      await ipc.stopService();
      await new Promise((r) => setTimeout(r, 1200));
      const answer = await ipc.connectTarget(conn);
      const loaded = answer.unlocked ? await loadDevice(spec.key) : null;
      return { answer, loaded };
    });
    if (!outcome.ok) return;
    const { answer, loaded } = outcome.value;
    set.setSessionSeq?.((n) => n + 1);
    set.setPing(answer);
    set.setDeviceSummary(loaded?.device ?? null);
    set.setGlobalSettings(loaded?.globalSettings ?? null);
    set.setScreen(answer.unlocked ? "console" : "unlock");
  };

  const pull = async (title: string, root: string, plane: "global" | "local") => {
    const cur = latest.current.current;
    if (!cur) return;
    const spec = actionSpec(
      `operation:pull:${cur.id}:${root || "global"}`,
      `正在拉取 ${title} 资产`,
      cur.id,
      [ActionResources.workspace(root)],
      "operation",
      `${title} 资产拉取完成`,
    );
    const outcome = await store.run(spec, () =>
      ipc.runWorkspaceOperation({ actionKey: spec.key, operation: "pull", projectRoot: root, workspacePlane: plane }),
    );
    if (!outcome.ok) {
      if (!outcome.blocked && isLockError(outcome.error)) set.setScreen("unlock");
      return;
    }
    set.setPullHistory((h) => pushPullHistory(h, { title, result: outcome.value, at: Date.now() }));
  };

  const deleteConnectionFlow = async (id: string) => {
    const spec = connectionsSpec(`connections:delete:${id}`, "正在删除连接", "write", "连接已删除");
    const outcome = await store.run(spec, async () => {
      await ipc.deleteConnection(id);
      return ipc.discoverConnections();
    });
    if (outcome.ok) set.setDevices(outcome.value);
  };

  const resetDraft = () => {
    latest.current.draft = newConnectionDraft();
    set.setDraftState(latest.current.draft);
    set.setProbe(null);
    set.setProvisionConfirm("");
  };

  return {
    loadDevice,
    connect,
    setDraft,
    probe: runProbe,
    saveAndConnect,
    provision,
    unlock,
    disconnect: disconnectFlow,
    refresh,
    restartAndReconnect,
    pull,
    deleteConnection: deleteConnectionFlow,
    resetDraft,
  };
}

export type SessionFlows = ReturnType<typeof createSessionFlows>;
