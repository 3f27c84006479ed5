// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { WorkspaceTarget } from "../../app/model";
import { renderWithRegistry, useFakeServer } from "../../test/render-view";
import { WritebackView } from "./WritebackView";

const env = useFakeServer();

const globalTarget: WorkspaceTarget = { key: "global", label: "Global", root: "", plane: "global" };
const projectTarget: WorkspaceTarget = { key: "/srv/app", label: "app", root: "/srv/app", plane: "local" };

const preview = {
  ZubSkippedReason: "",
  Changes: [
    { Path: "skills/new/SKILL.md", Op: "新建", Quadrant: "personal/global" },
    { Path: "rules/old.md", Op: "删除" },
    { Path: "commands/c.md", Op: "修改", Quadrant: "" },
  ],
};

function renderWriteback(target = globalTarget) {
  const onBack = vi.fn();
  return { onBack, ...renderWithRegistry(<WritebackView deviceId="dev" target={target} onBack={onBack} />) };
}

const button = (name: string) => screen.getByRole("button", { name });

describe("WritebackView", () => {
  it.each([
    ["the device-wide workspace", globalTarget, "global", "", "global"],
    ["a project", projectTarget, "/srv/app", "/srv/app", "local"],
  ])("previews %s under its scope key, then offers both writes", async (_, target, scope, root, plane) => {
    env.server.set("preview_push", () => preview);
    renderWriteback(target);
    expect(screen.queryByRole("button", { name: "写回个人资产" })).toBeNull();
    await userEvent.setup().click(button("预览写回"));
    await screen.findByRole("button", { name: "写回个人资产" });
    expect(button("提交密钥")).toBeEnabled();
    expect(env.server.named("preview_push")).toEqual([
      { name: "preview_push", projectRoot: root, plane, payload: {}, actionKey: `write:preview:dev:${scope}` },
    ]);
    expect(env.fake.calls.find((c) => c.command === "get_active_operation")?.args).toEqual({ projectRoot: root });
    const rows = within(screen.getByTestId("writeback-changes"));
    expect(rows.getByText("skills/new/SKILL.md")).toHaveAttribute("title", "skills/new/SKILL.md");
    expect(rows.getByText("新建").className).toContain("text-good");
    expect(rows.getByText("删除").className).toContain("text-bad");
    expect(rows.getByText("修改").className).toContain("text-warn");
    expect(rows.getAllByText("—")).toHaveLength(2);
  });

  it("offers the writes after a preview without changes and shows the skip reason", async () => {
    env.server.set("preview_push", () => ({ ZubSkippedReason: "私仓未连接", Changes: [] }));
    renderWriteback();
    await userEvent.setup().click(button("预览写回"));
    expect(await screen.findByText("没有个人资产改动。")).toBeInTheDocument();
    expect(screen.getByText("私仓未连接")).toBeInTheDocument();
    expect(button("写回个人资产")).toBeInTheDocument();
  });

  it("writes both independently; a new preview clears the asset result but not the secrets result", async () => {
    env.server
      .set("preview_push", () => preview)
      .set("push_personal", () => ({
        ZubPushedCount: 0,
        ZubSkippedReason: "没有改动",
        SecretsSkippedReason: "vault 锁着",
      }))
      .set("push_secrets", () => ({ CreatedCount: 2, UpdatedCount: 1 }));
    const { store } = renderWriteback(projectTarget);
    const user = userEvent.setup();
    await user.click(button("预览写回"));
    await user.click(await screen.findByRole("button", { name: "提交密钥" }));
    expect(await screen.findByText("密钥新增 2、更新 1")).toBeInTheDocument();
    await user.click(button("写回个人资产"));
    expect(await screen.findByText("个人资产已写回 0 项")).toBeInTheDocument();
    expect(screen.getByText("没有改动")).toBeInTheDocument();
    expect(screen.getByText("vault 锁着")).toBeInTheDocument();
    expect(env.server.named("push_personal")[0]).toMatchObject({
      projectRoot: "/srv/app",
      plane: "local",
      payload: {},
      actionKey: "operation:push-personal:dev:/srv/app",
    });
    expect(store.getState().records.get("operation:push-secrets:dev:/srv/app")).toMatchObject({
      label: "提交 app 密钥",
      successMessage: "密钥已提交",
    });
    await user.click(button("预览写回"));
    await waitFor(() => expect(screen.queryByText("个人资产已写回 0 项")).toBeNull());
    expect(screen.getByText("密钥新增 2、更新 1")).toBeInTheDocument();
  });

  it("keeps the earlier preview when a write fails, and refuses beside another operation", async () => {
    env.server
      .set("preview_push", () => preview)
      .set("push_personal", () => {
        throw new Error("推送被拒绝");
      });
    renderWriteback();
    const user = userEvent.setup();
    await user.click(button("预览写回"));
    await user.click(await screen.findByRole("button", { name: "写回个人资产" }));
    expect(await screen.findByText("推送被拒绝")).toBeInTheDocument();
    expect(screen.getByText("skills/new/SKILL.md")).toBeInTheDocument();
    env.server.active[""] = { operationId: "op-1", operation: "pull" };
    await user.click(button("提交密钥"));
    expect(await screen.findByText("该工作区正在执行 pull，不能同时启动 push_secrets")).toBeInTheDocument();
    expect(env.server.named("push_secrets")).toEqual([]);
  });

  it("attaches to the same operation already running in the workspace", async () => {
    env.server.set("preview_push", () => preview);
    env.server.active[""] = { operationId: "op-7", operation: "preview_push" };
    renderWriteback();
    await userEvent.setup().click(button("预览写回"));
    await screen.findByRole("button", { name: "写回个人资产" });
    expect(env.server.names()).toEqual(["watch:preview_push"]);
    expect(env.fake.calls.find((c) => c.command === "watch_operation")?.args).toEqual({
      projectRoot: "",
      operationId: "op-7",
      actionKey: "write:preview:dev:global",
      operation: "preview_push",
    });
  });

  it("goes back", async () => {
    const { onBack } = renderWriteback();
    await userEvent.setup().click(button("返回"));
    expect(onBack).toHaveBeenCalled();
  });
});

describe("SecretsInventory", () => {
  const SECRET = "ghp_SUPERSECRETvalue42";
  const answer = {
    bitwarden_configured: true,
    session_active: false,
    remote_checked: true,
    skipped_reason: "部分项目未登录",
    // A careless server might send contents; none of it may go further.
    secrets: { "app/.env": SECRET },
    files: [
      {
        project_rel_path: ".secrets/app/.env",
        secrets_bundle: "app",
        declared_plane: "local",
        origin_repo: "git@github.com:team/app.git",
        remote_exists: true,
        local_exists: true,
        local_size_bytes: 1536,
        local_modified_unix: 1_700_000_000,
        content: SECRET,
        note: { value: SECRET },
      },
      {
        project_rel_path: "gone.env",
        secrets_bundle: "old",
        declared_plane: "global",
        orphan: true,
        remote_exists: true,
        local_exists: false,
        value: SECRET,
      },
      { project_rel_path: "local-only.env", secrets_bundle: "x", local_exists: true, local_size_bytes: 10 },
    ],
  };

  it("lists paths and states by group only when asked", async () => {
    env.server.set("list_secrets", () => answer);
    renderWriteback(projectTarget);
    expect(env.server.names()).toEqual([]);
    await userEvent.setup().click(button("列出密钥"));
    await screen.findAllByTestId("secret-group");
    expect(env.server.named("list_secrets")).toEqual([
      {
        name: "list_secrets",
        projectRoot: "/srv/app",
        plane: "local",
        payload: { IncludeRemote: true },
        actionKey: "secrets:list:dev:/srv/app",
      },
    ]);
    expect(screen.getByText("Bitwarden 已配置")).toBeInTheDocument();
    expect(screen.getByText("session 缺失").className).toContain("text-warn");
    expect(screen.getByText("远端 已检查").className).toContain("text-good");
    expect(screen.getByText("部分项目未登录")).toBeInTheDocument();
    const groups = screen.getAllByTestId("secret-group");
    expect(groups.map((g) => g.firstElementChild?.textContent)).toEqual([
      "team/appgit@github.com:team/app.git1 条",
      "未归属1 条",
      "疑似孤儿registry 查无此产品1 条",
    ]);
    const [owned, unassigned, orphans] = groups.map((g) => within(g));
    expect(owned.getByText("项目平面")).toHaveAttribute("title", "产品声明密钥平面为 local：项目 .secrets/");
    expect(owned.getByText("已归属")).toHaveAttribute("title", "git@github.com:team/app.git");
    expect(owned.getByText("远端")).toBeInTheDocument();
    expect(owned.getByText(/^1\.5 KB · /)).toBeInTheDocument();
    expect(unassigned.getByText("10 B")).toBeInTheDocument();
    expect(unassigned.queryByText("远端")).toBeNull();
    expect(orphans.getByText("未落地")).toBeInTheDocument();
    expect(orphans.getByText("全局平面")).toBeInTheDocument();
  });

  it("never lets a secret's content reach the page's state, the screen or a log", async () => {
    const logged: unknown[] = [];
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((m) =>
      vi.spyOn(console, m).mockImplementation((...args) => void logged.push(args)),
    );
    env.server.set("list_secrets", () => answer);
    const { store, container } = renderWriteback(projectTarget);
    await userEvent.setup().click(button("列出密钥"));
    await screen.findAllByTestId("secret-group");
    const record = store.getState().records.get("secrets:list:dev:/srv/app");
    expect(record?.status).toBe("succeeded");
    expect(JSON.stringify(record)).not.toContain(SECRET);
    expect(JSON.stringify([...store.getState().records.values()])).not.toContain(SECRET);
    expect(container.innerHTML).not.toContain(SECRET);
    expect(document.body.innerHTML).not.toContain(SECRET);
    expect(JSON.stringify(logged)).not.toContain(SECRET);
    expect(window.localStorage.length).toBe(0);
    for (const s of spies) s.mockRestore();
  });

  it("shows the empty state, and keeps an older list when a new one fails", async () => {
    env.server.set("list_secrets", () => ({ bitwarden_configured: false, files: [] }));
    renderWriteback();
    const user = userEvent.setup();
    await user.click(button("列出密钥"));
    expect(await screen.findByText("这个平面下没有远端登记的密钥文件")).toBeInTheDocument();
    expect(screen.getByText("Bitwarden 未配置")).toBeInTheDocument();
    env.server.set("list_secrets", () => {
      throw new Error("Bitwarden 会话已锁定");
    });
    await user.click(button("列出密钥"));
    expect(await screen.findByText("Bitwarden 会话已锁定")).toBeInTheDocument();
    expect(screen.getByText("这个平面下没有远端登记的密钥文件")).toBeInTheDocument();
  });
});
