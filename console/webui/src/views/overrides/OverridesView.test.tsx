// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { renderWithRegistry, useFakeServer } from "../../test/render-view";
import { OverridesView } from "./OverridesView";

const env = useFakeServer();

const ROOT = "/srv/app";
const assets = [
  { Project: "zub", Type: "skill", Name: "review", BaseVersion: "1.2.0", OverrideActive: false, UpstreamURL: "" },
  {
    Project: "zub",
    Type: "rule",
    Name: "style",
    OverrideActive: true,
    UpstreamURL: "https://git.example.com/zub/issues/4",
  },
];
const edit = {
  Project: "zub",
  Type: "skill",
  Name: "review",
  Files: [
    { Path: "SKILL.md", Content: "# review\n" },
    { Path: "notes.md", Content: "keep" },
  ],
};

function renderOverrides() {
  const onBack = vi.fn();
  return { onBack, ...renderWithRegistry(<OverridesView deviceId="dev" root={ROOT} label="app" onBack={onBack} />) };
}

const button = (name: string) => screen.getByRole("button", { name });

async function openReview() {
  const user = userEvent.setup();
  const rows = await screen.findAllByTestId("override-asset");
  await user.click(within(rows[0]).getByRole("button", { name: "修改" }));
  await screen.findByTestId("override-edit");
  return user;
}

describe("OverridesView", () => {
  it("lists the installed assets of the project at once", async () => {
    env.server.set("list_official_asset_edits", () => ({ Assets: assets }));
    renderOverrides();
    const rows = await screen.findAllByTestId("override-asset");
    expect(env.server.named("list_official_asset_edits")[0]).toMatchObject({
      projectRoot: ROOT,
      plane: "local",
      payload: {},
      actionKey: `overrides:list:dev:${ROOT}`,
    });
    expect(rows[0]).toHaveTextContent("zub/skill/review1.2.0修改");
    expect(within(rows[0]).queryByRole("link")).toBeNull();
    expect(rows[1]).toHaveTextContent("未知版本");
    expect(rows[1]).toHaveTextContent("覆写中");
    const link = within(rows[1]).getByRole("link", { name: /上游票据/ });
    expect(link).toHaveAttribute("href", "https://git.example.com/zub/issues/4");
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", "noopener noreferrer");
  });

  it("shows the empty state for a project without installed official assets", async () => {
    env.server.set("list_official_asset_edits", () => ({}));
    renderOverrides();
    expect(await screen.findByText("还没有可修改的已安装资产")).toBeInTheDocument();
  });

  it("edits, previews the diff, submits an issue and reloads the list", async () => {
    let listed = assets;
    env.server
      .set("list_official_asset_edits", () => ({ Assets: listed }))
      .set("load_official_asset_edit", () => edit)
      .set("preview_official_override", () => ({ Diff: "--- a/SKILL.md\n+++ b/SKILL.md\n-# review\n+# review v2\n" }))
      .set("apply_official_override", () => {
        listed = [{ ...assets[0], OverrideActive: true }];
        return { Kind: "Issue", URL: "https://git.example.com/zub/issues/9" };
      });
    const { store } = renderOverrides();
    const user = await openReview();
    expect(env.server.named("load_official_asset_edit")[0].payload).toEqual({
      Project: "zub",
      Type: "skill",
      Name: "review",
    });
    expect(screen.getByText("zub/skill/review", { selector: "div" })).toBeInTheDocument();
    const skill = screen.getByRole("textbox", { name: "SKILL.md" });
    expect(skill).toHaveValue("# review\n");
    expect(screen.getByRole("textbox", { name: "标题" })).toHaveValue("fix: review");
    expect(screen.queryByRole("button", { name: /并启用覆写/ })).toBeNull();
    await user.clear(skill);
    await user.type(skill, "# review v2");
    await user.click(button("预览修改"));
    expect(await screen.findByTestId("override-diff")).toHaveTextContent("+# review v2");
    expect(env.server.named("preview_official_override")[0].payload).toEqual({
      Project: "zub",
      Type: "skill",
      Name: "review",
      Files: [
        { Path: "SKILL.md", Content: "# review v2" },
        { Path: "notes.md", Content: "keep" },
      ],
    });
    const submit = button("提交 Issue 并启用覆写");
    expect(submit).toBeDisabled();
    await user.type(screen.getByPlaceholderText("owner/repo"), " zub/assets ");
    expect(submit).toBeEnabled();
    await user.click(submit);
    const link = await screen.findByRole("link", { name: "Issue 已创建：https://git.example.com/zub/issues/9" });
    expect(link).toHaveAttribute("href", "https://git.example.com/zub/issues/9");
    expect(env.server.named("apply_official_override")[0].payload).toMatchObject({
      OriginRepo: " zub/assets ",
      Title: "fix: review",
      Mode: "issue",
      Branch: "",
    });
    await waitFor(() => expect(env.server.named("list_official_asset_edits")).toHaveLength(2));
    expect((await screen.findAllByTestId("override-asset"))[0]).toHaveTextContent("覆写中");
    expect(screen.getByTestId("override-diff")).toBeInTheDocument();
    expect(store.getState().records.get(`overrides:submit:dev:${ROOT}`)).toMatchObject({
      kind: "write",
      successMessage: "本地覆写已启用",
    });
  });

  it("needs a branch in PR mode and still sends it after going back to issue mode", async () => {
    env.server
      .set("list_official_asset_edits", () => ({ Assets: assets }))
      .set("load_official_asset_edit", () => edit)
      .set("preview_official_override", () => ({ Diff: "d" }))
      .set("apply_official_override", () => ({ Kind: "Issue", URL: "u" }));
    renderOverrides();
    const user = await openReview();
    await user.click(button("预览修改"));
    await screen.findByTestId("override-diff");
    await user.type(screen.getByPlaceholderText("owner/repo"), "o/r");
    await user.selectOptions(screen.getByRole("combobox"), "pr");
    expect(button("提交 PR 并启用覆写")).toBeDisabled();
    await user.type(screen.getByPlaceholderText("owner:branch"), "me:fix");
    expect(button("提交 PR 并启用覆写")).toBeEnabled();
    await user.selectOptions(screen.getByRole("combobox"), "issue");
    expect(screen.queryByPlaceholderText("owner:branch")).toBeNull();
    await user.click(button("提交 Issue 并启用覆写"));
    await waitFor(() => expect(env.server.named("apply_official_override")).toHaveLength(1));
    expect(env.server.named("apply_official_override")[0].payload).toMatchObject({ Mode: "issue", Branch: "me:fix" });
  });

  it("offers no submit for an empty diff and keeps the edit when a call fails", async () => {
    env.server
      .set("list_official_asset_edits", () => ({ Assets: assets }))
      .set("load_official_asset_edit", () => edit)
      .set("preview_official_override", () => ({ Diff: "" }));
    renderOverrides();
    const user = await openReview();
    await user.click(button("预览修改"));
    await waitFor(() => expect(env.server.named("preview_official_override")).toHaveLength(1));
    expect(screen.queryByRole("button", { name: /并启用覆写/ })).toBeNull();
    env.server.set("preview_official_override", () => {
      throw new Error("文件不存在");
    });
    await user.type(screen.getByRole("textbox", { name: "notes.md" }), "!");
    await user.click(button("预览修改"));
    expect(await screen.findByText("文件不存在")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "notes.md" })).toHaveValue("keep!");
    await user.click(within(screen.getByTestId("override-edit")).getByRole("button", { name: "关闭" }));
    expect(screen.queryByTestId("override-edit")).toBeNull();
  });

  it("stays loading when the first list fails and loads again on refresh", async () => {
    env.server.set("list_official_asset_edits", () => {
      throw new Error("未知服务方法 list_official_asset_edits");
    });
    renderOverrides();
    expect(await screen.findByText(/不认识「list_official_asset_edits」/)).toBeInTheDocument();
    expect(screen.getByText("加载中")).toBeInTheDocument();
    env.server.set("list_official_asset_edits", () => ({ Assets: [] }));
    await userEvent.setup().click(button("刷新"));
    expect(await screen.findByText("还没有可修改的已安装资产")).toBeInTheDocument();
  });
});
