// @vitest-environment jsdom
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { actionSpec } from "../../actions/registry";
import { deferred } from "../../test/fake-transport";
import { renderWithRegistry, useFakeServer } from "../../test/render-view";
import { SettingsView, type SettingsViewProps } from "./SettingsView";

const settings = {
  RepoURL: "git@git.example.com:me/zub.git",
  ServerIdleTimeout: "30m",
  SessionTimeout: "4h",
  AutoReunlockOnTimeout: false,
  SelectedIDEs: ["cursor"],
  AvailableIDEs: ["cursor", "vscode", "windsurf"],
  EffectiveIDEs: ["cursor"],
  ConfiguredEditor: "code",
  RepoConnected: true,
  ConnectedRepoURL: "ssh://git.example.com/me/zub",
};

const env = useFakeServer();

function renderSettings(over: Partial<SettingsViewProps> = {}) {
  const props: SettingsViewProps = {
    deviceId: "dev",
    isLocal: false,
    globalSettings: settings,
    setGlobalSettings: vi.fn(),
    deviceSummary: { Platform: "linux/amd64", HomeDir: "/home/me", Projects: [{ Root: "/a" }, { Root: "/b" }] },
    ping: { version: "1.13.99", instance_id: "inst-1", unlocked: true },
    updatePanel: <div data-testid="update-panel" />,
    onSaved: vi.fn(async () => {}),
    onRestart: vi.fn(async () => {}),
    ...over,
  };
  return { props, ...renderWithRegistry(<SettingsView {...props} />) };
}

const saveButton = () => screen.getByRole("button", { name: "保存设置" });

describe("SettingsView", () => {
  it("shows the device's configuration, the instance and the device facts", () => {
    renderSettings();
    expect(screen.getByTestId("update-panel")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Zub 私仓" })).toHaveValue("git@git.example.com:me/zub.git");
    expect(screen.getByText("已连接")).toBeInTheDocument();
    expect(screen.getByText("ssh://git.example.com/me/zub")).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: "内容对比工具" })).toHaveValue("internal");
    expect(screen.queryByPlaceholderText("例如 vscode、meld、beyondcompare")).toBeNull();
    expect(screen.getByText("当前生效：cursor · 配置的编辑器 code")).toBeInTheDocument();
    expect(screen.getByText("1.13.99")).toBeInTheDocument();
    expect(screen.getByText("2 个")).toBeInTheDocument();
    expect(screen.getByText("/home/me")).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
    expect(screen.getByText("与设备上的配置一致")).toBeInTheDocument();
    expect(screen.queryByTestId("local-cleanup")).toBeNull();
  });

  it("warns about an unconnected repository and fills the unknowns", () => {
    renderSettings({ globalSettings: { RepoURL: "" }, ping: null, deviceSummary: null });
    expect(screen.getByText("私仓尚未连接，资产列表会是空的。检查地址与 Git 凭据后重新保存。")).toBeInTheDocument();
    expect(screen.getByText("版本未知")).toBeInTheDocument();
    expect(screen.getByText("当前生效：—")).toBeInTheDocument();
    expect(screen.getByText("0 个")).toBeInTheDocument();
  });

  it("saves the form, reads the settings back and resets the form from them", async () => {
    const saved = { ...settings, SelectedIDEs: ["cursor", "vscode"], DiffTool: "git", DiffToolName: "" };
    env.server.set("save_global_settings", () => ({ RepoConnected: true })).set("load_global_settings", () => saved);
    const { props, store } = renderSettings();
    const user = userEvent.setup();
    await user.click(screen.getByRole("checkbox", { name: "vscode" }));
    await user.selectOptions(screen.getByRole("combobox", { name: "内容对比工具" }), "git");
    expect(screen.getByText("有未保存的改动")).toBeInTheDocument();
    await user.click(saveButton());
    await waitFor(() => expect(props.onSaved).toHaveBeenCalled());
    expect(env.server.named("save_global_settings")).toEqual([
      {
        name: "save_global_settings",
        projectRoot: "",
        plane: "global",
        actionKey: "settings:save:dev",
        payload: {
          RepoURL: "git@git.example.com:me/zub.git",
          IDEs: ["cursor", "vscode"],
          ServerIdleTimeout: "30m",
          SessionTimeout: "4h",
          AutoReunlockOnTimeout: false,
          DiffTool: "git",
          DiffToolName: "",
        },
      },
    ]);
    expect(env.server.names()).toEqual(["save_global_settings", "load_global_settings"]);
    expect(props.setGlobalSettings).toHaveBeenCalledWith(saved);
    expect(store.getState().records.get("settings:save:dev")).toMatchObject({
      status: "succeeded",
      successMessage: "设备配置已保存",
    });
  });

  it("fails the save on a repository authentication answer and keeps the typed values", async () => {
    env.server.set("save_global_settings", () => ({ RepoAuthRequired: true, RepoHost: "git.example.com" }));
    const { props } = renderSettings();
    const user = userEvent.setup();
    const repo = screen.getByRole("textbox", { name: "Zub 私仓" });
    await user.clear(repo);
    await user.type(repo, "https://git.example.com/me/other.git");
    await user.click(saveButton());
    expect(await screen.findByText("私仓认证失败（git.example.com）：需要配置 Git 凭据")).toBeInTheDocument();
    expect(env.server.names()).toEqual(["save_global_settings"]);
    expect(props.setGlobalSettings).not.toHaveBeenCalled();
    expect(props.onSaved).not.toHaveBeenCalled();
    expect(repo).toHaveValue("https://git.example.com/me/other.git");
    expect(screen.getByText("有未保存的改动")).toBeInTheDocument();
  });

  it("shows the server's refusal of a value on the save card", async () => {
    env.server.set("save_global_settings", () => {
      throw new Error('invalid duration "forever"');
    });
    renderSettings();
    const user = userEvent.setup();
    const idle = screen.getByRole("textbox", { name: "服务空闲退出" });
    await user.clear(idle);
    await user.type(idle, "forever");
    await user.click(saveButton());
    expect(await screen.findByText('invalid duration "forever"')).toBeInTheDocument();
    expect(idle).toHaveValue("forever");
  });

  it("restarts through the root's flow, and not while another action of the device runs", async () => {
    const { props, store } = renderSettings();
    const user = userEvent.setup();
    const restart = screen.getByRole("button", { name: "重启服务并重连" });
    await user.click(restart);
    expect(props.onRestart).toHaveBeenCalledTimes(1);
    const hold = deferred<void>();
    void store.run(
      actionSpec("device:refresh:dev", "正在刷新设备状态", "dev", ["workspace:global"], "read"),
      () => hold.promise,
    );
    await waitFor(() => expect(restart).toBeDisabled());
    expect(saveButton()).toBeDisabled();
    hold.resolve();
    await waitFor(() => expect(restart).toBeEnabled());
  });

  it("offers the local cleanup only for a local connection", () => {
    renderSettings({ isLocal: true });
    expect(screen.getByTestId("local-cleanup")).toBeInTheDocument();
  });
});

describe("LocalCleanupSection", () => {
  const preview = {
    Items: [
      { Action: "delete", Category: "IDE 资产", Path: "/home/me/.cursor/skills/zub", Detail: "" },
      { Action: "modify", Category: "MCP", Path: "/home/me/.cursor/mcp.json", Detail: "移除 zub 条目" },
      { Action: "revoke", Category: "Git 凭据", Path: "credential.helper" },
    ],
    Preserved: ["Console", "运行时四件套"],
  };

  async function scan() {
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "扫描可清理项" }));
    await screen.findByTestId("cleanup-items");
    return user;
  }

  it("previews, then runs only after the exact confirmation, and reloads the device", async () => {
    env.server
      .set("preview_local_cleanup", () => preview)
      .set("cleanup_local_installation", () => ({
        Deleted: ["a", "b"],
        Modified: ["m"],
        Revoked: ["r"],
        Warnings: ["重启 IDE"],
      }));
    const { props } = renderSettings({ isLocal: true });
    const user = await scan();
    const items = screen.getByTestId("cleanup-items");
    expect(items).toHaveTextContent("删除IDE 资产/home/me/.cursor/skills/zub");
    expect(items).toHaveTextContent("修改MCP/home/me/.cursor/mcp.json移除 zub 条目");
    expect(items).toHaveTextContent("撤销Git 凭据credential.helper");
    expect(screen.getByText("保留：Console · 运行时四件套")).toBeInTheDocument();
    const run = screen.getByRole("button", { name: "清理本机" });
    const confirm = screen.getByPlaceholderText("输入“清理本机”确认");
    expect(run).toBeDisabled();
    await user.type(confirm, "清理本机 ");
    expect(run).toBeDisabled();
    await user.type(confirm, "{Backspace}");
    expect(run).toBeEnabled();
    await user.click(run);
    expect(await screen.findByText("已删除 2 项，修改 1 份共享配置， 撤销 1 项凭据。")).toBeInTheDocument();
    expect(screen.getByText("重启 IDE")).toBeInTheDocument();
    expect(env.server.named("preview_local_cleanup")[0]).toMatchObject({
      plane: "global",
      projectRoot: "",
      payload: {},
    });
    expect(env.server.named("cleanup_local_installation")[0]).toMatchObject({
      plane: "global",
      projectRoot: "",
      payload: { Confirmed: true },
      actionKey: "cleanup:run:dev",
    });
    // The run goes straight to the operation, without asking what runs there.
    expect(env.fake.commands()).not.toContain("get_active_operation");
    expect(props.onSaved).toHaveBeenCalled();
    expect(screen.queryByTestId("cleanup-items")).toBeNull();
    expect(screen.queryByRole("button", { name: "清理本机" })).toBeNull();
  });

  it("keeps the preview and the confirmation when the run fails", async () => {
    env.server
      .set("preview_local_cleanup", () => preview)
      .set("cleanup_local_installation", () => {
        throw new Error("权限不足");
      });
    const { props } = renderSettings({ isLocal: true });
    const user = await scan();
    await user.type(screen.getByPlaceholderText("输入“清理本机”确认"), "清理本机");
    await user.click(screen.getByRole("button", { name: "清理本机" }));
    expect(await screen.findByText("权限不足")).toBeInTheDocument();
    expect(screen.getByTestId("cleanup-items")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("输入“清理本机”确认")).toHaveValue("清理本机");
    expect(props.onSaved).not.toHaveBeenCalled();
  });

  it("shows an empty preview without a confirmation and a result without warnings as one line", async () => {
    env.server.set("preview_local_cleanup", () => ({ Items: [], Preserved: ["Console"] }));
    renderSettings({ isLocal: true });
    await scan();
    expect(screen.getByText("没有发现可清理的 Zub 落点。")).toBeInTheDocument();
    expect(screen.getByText("保留：Console")).toBeInTheDocument();
    expect(screen.queryByPlaceholderText("输入“清理本机”确认")).toBeNull();
  });

  it("shows an old server's refusal as the server-too-old text", async () => {
    renderSettings({ isLocal: true });
    await userEvent.setup().click(screen.getByRole("button", { name: "扫描可清理项" }));
    expect(await screen.findByText(/目标 zub-server 版本较旧，不认识「preview_local_cleanup」/)).toBeInTheDocument();
  });
});
