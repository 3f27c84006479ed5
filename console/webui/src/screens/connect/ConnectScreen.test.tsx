// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { newConnectionDraft } from "../../app/model";
import type { ConnectProbe, SavedConnection } from "../../ipc/types";
import { ConnectScreen, type ConnectScreenProps } from "./ConnectScreen";
import { deployState } from "./probe";

afterEach(cleanup);

const ssh = (host: string): SavedConnection => ({ ...newConnectionDraft(), kind: "ssh", ssh_host: host });
const reachable: ConnectProbe = { Reachable: true, Supported: true, ListenReady: false, ZubInstalled: false };

describe("deployState", () => {
  it.each([
    ["ssh without a probe", ssh("h"), null, "", "probe", false],
    ["unreachable", ssh("h"), { Reachable: false }, "", "probe", false],
    ["with blockers", ssh("h"), { ...reachable, Blockers: ["磁盘不足"] }, "h", "probe", false],
    ["installed, not listening", ssh("h"), { ...reachable, ZubInstalled: true }, "", "deploy", true],
    ["first deploy, unconfirmed", ssh(" h "), reachable, "x", "deploy", false],
    ["first deploy, confirmed with blanks", ssh(" h "), reachable, " h ", "deploy", true],
    ["first deploy, other case", ssh("h"), reachable, "H", "deploy", false],
    ["unsupported", ssh("h"), { ...reachable, Supported: false }, "h", "deploy", false],
    ["listening", ssh("h"), { ...reachable, ListenReady: true }, "", "save", false],
    ["remote kind", { ...ssh("h"), kind: "remote" }, null, "", "save", false],
  ])("%s", (_name, draft, probe, confirm, action, canDeploy) => {
    const s = deployState(draft, probe as ConnectProbe | null, confirm);
    expect(s.action).toBe(action);
    expect(s.canDeploy).toBe(canDeploy);
  });
});

// The root's part: the draft, its probe (cleared when kind or host change) and
// the typed confirmation.
function Harness(props: Partial<ConnectScreenProps> & { initial: SavedConnection; probe?: ConnectProbe | null }) {
  const [draft, setDraftState] = useState(props.initial);
  const [probe, setProbe] = useState<ConnectProbe | null>(props.probe ?? null);
  const [confirm, setConfirm] = useState("");
  const setDraft = (next: SavedConnection) => {
    if (next.kind !== draft.kind || next.ssh_host !== draft.ssh_host) setProbe(null);
    setDraftState(next);
    props.setDraft?.(next);
  };
  return (
    <ConnectScreen
      saved={[]}
      savedUnreadable={null}
      onReloadDevices={vi.fn()}
      remoteProbe={probe}
      provisionConfirm={confirm}
      setProvisionConfirm={setConfirm}
      onConnect={vi.fn()}
      onSaveConnect={vi.fn()}
      onProbeRemote={vi.fn()}
      onProvisionRemote={vi.fn()}
      onDelete={vi.fn()}
      onResetDraft={vi.fn()}
      updatePanel={<div data-testid="update-panel" />}
      busy={false}
      {...props}
      draft={draft}
      setDraft={setDraft}
    />
  );
}

const form = () => within(screen.getByTestId("connection-form"));
const submitButton = () => form().getAllByRole("button").at(-1)!;

describe("ConnectScreen", () => {
  it("an SSH draft without a host offers only the disabled probe button", () => {
    render(<Harness initial={ssh("")} />);
    expect(submitButton()).toHaveTextContent("检测设备");
    expect(submitButton()).toBeDisabled();
    expect(screen.getByTestId("update-panel")).toBeInTheDocument();
    expect(form().getByLabelText("名称")).toHaveFocus();
  });

  it.each([
    [
      "installed but not listening",
      { ...reachable, ZubInstalled: true, Warnings: ["将修改 systemd 单元"] },
      "Zub 已安装，但固定监听端口尚未配置。可以自动完成配置。",
      "完成配置并连接",
    ],
    ["with blockers", { ...reachable, Blockers: ["内核太旧"] }, "暂时无法部署", "重新检测"],
    [
      "listening",
      { ...reachable, ListenReady: true, OS: "linux", Arch: "arm64", ZubVersion: "2.4.0" },
      "已就绪：linux/arm64 · 2.4.0。连接时会自动拉起远端服务。",
      "保存并连接",
    ],
    ["unreachable without a text", { Reachable: false }, "SSH 无法连接，请先确认终端中可以免交互登录。", "重新检测"],
    ["unreachable with its text", { Reachable: false, SSHError: "Permission denied" }, "Permission denied", "重新检测"],
  ])("a probe %s shows its notice and button", (_name, probe, notice, button) => {
    render(<Harness initial={ssh("box")} probe={probe} />);
    expect(form().getByText(notice)).toBeInTheDocument();
    expect(submitButton()).toHaveTextContent(button);
    expect(form().queryByText(/以确认首次部署/)).toBeNull();
  });

  it("a first deploy waits for the trimmed host typed exactly; Enter deploys", () => {
    const onProvisionRemote = vi.fn();
    render(
      <Harness
        initial={ssh(" box ")}
        probe={{ ...reachable, Warnings: ["w1"] }}
        onProvisionRemote={onProvisionRemote}
      />,
    );
    expect(form().getByText("注意事项")).toBeInTheDocument();
    const confirm = form().getByLabelText(/键入 box 以确认首次部署/);
    expect(submitButton()).toHaveTextContent("一键部署并连接");
    fireEvent.change(confirm, { target: { value: "bo" } });
    expect(submitButton()).toBeDisabled();
    fireEvent.submit(confirm);
    expect(onProvisionRemote).not.toHaveBeenCalled();
    fireEvent.change(confirm, { target: { value: "box" } });
    expect(submitButton()).toBeEnabled();
    fireEvent.submit(confirm);
    expect(onProvisionRemote).toHaveBeenCalledOnce();
  });

  it("changing the host or the kind drops the probe", () => {
    render(<Harness initial={ssh("box")} probe={{ ...reachable, ListenReady: true }} />);
    expect(submitButton()).toHaveTextContent("保存并连接");
    fireEvent.change(form().getByLabelText(/SSH 主机/), { target: { value: "box2" } });
    expect(submitButton()).toHaveTextContent("检测设备");
  });

  it("typing an SSH host resets user, host and port", () => {
    const setDraft = vi.fn();
    render(<Harness initial={{ ...ssh(""), ssh_user: "u", host: "10.0.0.1", port: 1 }} setDraft={setDraft} />);
    fireEvent.change(form().getByLabelText(/SSH 主机/), { target: { value: "h" } });
    expect(setDraft).toHaveBeenLastCalledWith(
      expect.objectContaining({ ssh_host: "h", ssh_user: "", host: "127.0.0.1", port: 47653 }),
    );
  });

  it("a remote draft sends port 0 for an emptied port field and toggles TLS", () => {
    const setDraft = vi.fn();
    render(<Harness initial={{ ...newConnectionDraft(), kind: "remote" }} setDraft={setDraft} />);
    fireEvent.change(form().getByLabelText("端口"), { target: { value: "" } });
    expect(setDraft).toHaveBeenLastCalledWith(expect.objectContaining({ port: 0 }));
    fireEvent.click(form().getByRole("checkbox", { name: "启用 TLS（远程直连必须开启）" }));
    expect(setDraft).toHaveBeenLastCalledWith(expect.objectContaining({ tls: true }));
    expect(form().queryByLabelText(/SSH 主机/)).toBeNull();
  });

  it("a local draft shows name, kind and e-mail only", () => {
    render(
      <Harness initial={{ ...newConnectionDraft(), kind: "local", password_saved: true, id: "x", label: "本机" }} />,
    );
    const labels = form()
      .getAllByText(/./, { selector: "label > div:first-child" })
      .map((e) => e.textContent);
    expect(labels).toEqual(["名称", "连接方式", "Bitwarden 邮箱（可选）"]);
    expect(form().getByText("这个连接的主密码已加密保存在系统凭据库，可在下次解锁时取消保存。")).toBeInTheDocument();
    expect(screen.getByText("编辑设备")).toBeInTheDocument();
  });

  it("device rows connect, edit and delete at once; all wait while busy", () => {
    const onConnect = vi.fn();
    const onDelete = vi.fn();
    const setDraft = vi.fn();
    const saved = [
      { ...ssh("box"), id: "a", label: "甲", password_saved: true },
      { ...newConnectionDraft(), id: "b", label: "乙", kind: "remote", tls: true },
    ];
    const { rerender } = render(
      <Harness
        initial={newConnectionDraft()}
        saved={saved}
        onConnect={onConnect}
        onDelete={onDelete}
        setDraft={setDraft}
      />,
    );
    const list = within(screen.getByTestId("device-list"));
    expect(list.getByText("2 台")).toBeInTheDocument();
    expect(list.getByText("已存密码")).toBeInTheDocument();
    expect(list.getByText("https://127.0.0.1:47653")).toBeInTheDocument();
    fireEvent.click(list.getAllByRole("button", { name: "连接" })[1]);
    expect(onConnect).toHaveBeenCalledWith(saved[1]);
    fireEvent.click(list.getAllByRole("button", { name: "删除" })[0]);
    expect(onDelete).toHaveBeenCalledWith("a");
    fireEvent.click(list.getAllByRole("button", { name: "编辑" })[0]);
    expect(setDraft).toHaveBeenCalledWith(saved[0]);
    rerender(<Harness initial={newConnectionDraft()} saved={saved} busy />);
    for (const b of within(screen.getByTestId("device-list")).getAllByRole("button")) expect(b).toBeDisabled();
    expect(within(screen.getByTestId("device-list")).getAllByText("连接中…")).toHaveLength(2);
  });

  it("an unreadable device list says so, names the file and reads it again on request", () => {
    const onReloadDevices = vi.fn();
    const unreadable = {
      path: "/home/me/.config/zub-console/connections.json",
      reason: "duplicate field `id` at line 1 column 15",
    };
    const { rerender } = render(
      <Harness initial={newConnectionDraft()} savedUnreadable={unreadable} onReloadDevices={onReloadDevices} />,
    );
    const list = within(screen.getByTestId("device-list"));
    expect(list.getByText("无法读取")).toBeInTheDocument();
    expect(list.getByText("无法读取已保存的设备")).toBeInTheDocument();
    expect(list.getByText(unreadable.path)).toBeInTheDocument();
    expect(list.getByText(unreadable.reason)).toBeInTheDocument();
    expect(list.getByText(/把它移到别处/)).toBeInTheDocument();
    expect(list.queryByText("还没有保存的设备")).toBeNull();
    expect(list.queryByText("还没有保存的连接")).toBeNull();
    fireEvent.click(list.getByRole("button", { name: "重新读取" }));
    expect(onReloadDevices).toHaveBeenCalledOnce();
    rerender(<Harness initial={newConnectionDraft()} savedUnreadable={{ path: "", reason: "出错了" }} busy />);
    const busyList = within(screen.getByTestId("device-list"));
    expect(busyList.getByRole("button", { name: "重新读取" })).toBeDisabled();
    expect(busyList.getByText("出错了")).toBeInTheDocument();
    expect(busyList.queryByText("文件")).toBeNull();
  });
});
