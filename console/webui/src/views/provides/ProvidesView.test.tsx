// @vitest-environment jsdom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { renderWithRegistry, useFakeServer } from "../../test/render-view";
import { ProvidesView } from "./ProvidesView";

const env = useFakeServer();

const ROOT = "/srv/app";
const item = (Name: string, Source: string, over = {}) => ({
  Name,
  Source,
  Type: "skill",
  Visibility: "private",
  Plane: "local",
  ...over,
});

function renderProvides() {
  const onBack = vi.fn();
  return { onBack, ...renderWithRegistry(<ProvidesView deviceId="dev" root={ROOT} label="app" onBack={onBack} />) };
}

const button = (name: string) => screen.getByRole("button", { name });

describe("ProvidesView, single list", () => {
  const loaded = {
    ProvidesRoot: "",
    AuthorDirs: ["skills", "rules"],
    Provides: { review: item("review", "skills/review") },
    Targets: { review: ".cursor/skills/review" },
  };
  const candidates = [
    {
      Source: "skills/lint",
      Name: "lint",
      Type: "skill",
      Visibility: "public",
      Plane: "local",
      Origin: "skills/",
      Declared: false,
    },
    {
      Source: "rules/style.md",
      Name: "style",
      Type: "rule",
      Visibility: "private",
      Plane: "local",
      Origin: "rules/",
      Target: ".cursor/rules/style.md",
    },
    { Source: "p/skills/x", Product: "p" },
  ];

  it("loads and scans side by side, then shows the list with its targets", async () => {
    env.server
      .set("load_project_provides", () => loaded)
      .set("suggest_project_provides", () => ({ Candidates: candidates }));
    renderProvides();
    expect(screen.getByText("加载中")).toBeInTheDocument();
    const row = await screen.findByTestId("provide-row");
    expect(env.server.names().sort()).toEqual(["load_project_provides", "suggest_project_provides"]);
    expect(env.server.named("load_project_provides")[0]).toMatchObject({
      projectRoot: ROOT,
      plane: "local",
      payload: {},
    });
    expect(row).toHaveTextContent("skill/review");
    expect(row).toHaveTextContent("skills/review → .cursor/skills/review");
    expect(screen.getByTestId("author-dirs").textContent).toBe("skills/  rules/");
    const picker = within(await screen.findByTestId("candidate-picker"));
    expect(picker.getByText("发现 2 项可提供资产")).toBeInTheDocument();
    expect(picker.getByText("rules/ → .cursor/rules/style.md")).toBeInTheDocument();
    expect(button("保存提供项")).toBeDisabled();
    expect(screen.getByText("已配置 1 项")).toBeInTheDocument();
  });

  it("adds ticked candidates, edits an item and saves without targets, then reloads", async () => {
    let answer: unknown = loaded;
    env.server
      .set("load_project_provides", () => answer)
      .set("suggest_project_provides", () => ({ Candidates: candidates }))
      .set("save_project_provides", (payload) => {
        answer = { ProvidesRoot: payload.ProvidesRoot, Provides: payload.Provides };
        return {};
      });
    const { store } = renderProvides();
    await screen.findByTestId("provide-row");
    const user = userEvent.setup();
    const picker = within(await screen.findByTestId("candidate-picker"));
    expect(picker.getByRole("button", { name: "添加选中的" })).toBeDisabled();
    await user.click(picker.getByText("rules/style.md"));
    await user.click(picker.getByRole("button", { name: "添加选中的 1" }));
    expect(screen.getAllByTestId("provide-row")).toHaveLength(2);
    expect(screen.getByText("有未保存的改动")).toBeInTheDocument();
    await user.click(button("编辑 style"));
    const editor = within(screen.getByTestId("provide-editor"));
    await user.selectOptions(editor.getAllByRole("combobox")[1], "global");
    await user.click(editor.getByRole("button", { name: "完成编辑" }));
    await user.click(button("保存提供项"));
    await waitFor(() => expect(env.server.named("load_project_provides")).toHaveLength(2));
    expect(env.server.named("save_project_provides")[0]).toMatchObject({
      projectRoot: ROOT,
      plane: "local",
      actionKey: `provides:save:dev:${ROOT}`,
      payload: {
        ProvidesRoot: "",
        Provides: {
          review: item("review", "skills/review"),
          style: {
            Source: "rules/style.md",
            Name: "style",
            Type: "rule",
            Visibility: "private",
            Plane: "global",
            Origin: "rules/",
          },
        },
      },
    });
    expect(env.server.named("suggest_project_provides")).toHaveLength(2);
    await waitFor(() => expect(screen.getByText("已配置 2 项")).toBeInTheDocument());
    expect(store.getState().records.get(`provides:save:dev:${ROOT}`)?.successMessage).toBe("项目提供项已保存");
  });

  it("moves the sources with a committed base point and warns until saved", async () => {
    env.server.set("load_project_provides", () => loaded).set("suggest_project_provides", () => ({}));
    renderProvides();
    await screen.findByTestId("provide-row");
    const user = userEvent.setup();
    const base = screen.getByRole("textbox", { name: "作者目录基准点" });
    await user.type(base, "ZubAssets/{Enter}");
    expect(screen.getByTestId("provide-row")).toHaveTextContent("ZubAssets/skills/review");
    expect(base).toHaveValue("ZubAssets");
    expect(screen.getByTestId("author-dirs").textContent).toBe(
      "ZubAssets/skills/  ZubAssets/commands/  ZubAssets/rules/  ZubAssets/mcp/",
    );
    expect(screen.getByText("已登记来源会随基准点平移；保存后重新扫描才会按新目录取候选。")).toBeInTheDocument();
    await user.clear(base);
    fireEvent.blur(base);
    expect(screen.getByTestId("provide-row")).toHaveTextContent("skills/review → ");
    expect(screen.queryByText(/已登记来源会随基准点平移/)).toBeNull();
    expect(screen.getByText("已配置 1 项")).toBeInTheDocument();
  });

  it("refuses to save with a blank name, and keeps the draft when the save fails", async () => {
    env.server
      .set("load_project_provides", () => [item("a", "skills/a")])
      .set("suggest_project_provides", () => ({ Candidates: [{ Source: "skills/b", Name: "" }] }))
      .set("save_project_provides", () => {
        throw new Error("config.yaml 只读");
      });
    renderProvides();
    await screen.findByTestId("provide-row");
    const user = userEvent.setup();
    await user.click(screen.getByRole("checkbox", { name: "skills/b" }));
    await user.click(button("添加选中的 1"));
    expect(screen.getByText("有未保存的改动")).toBeInTheDocument();
    expect(button("保存提供项")).toBeDisabled();
    expect(screen.getAllByTestId("provide-row")[1]).toHaveTextContent("/未命名");
    await user.click(button("删除"));
    await user.click(button("删除 a"));
    expect(screen.getByText("当前项目还没有登记提供项")).toBeInTheDocument();
    expect(screen.getByText("上面是从作者目录扫描到的资产，勾选即可登记。")).toBeInTheDocument();
    await user.click(button("保存提供项"));
    expect(await screen.findByText("config.yaml 只读")).toBeInTheDocument();
    expect(env.server.named("save_project_provides")[0].payload).toEqual({ ProvidesRoot: "", Provides: {} });
    expect(screen.getByText("有未保存的改动")).toBeInTheDocument();
  });

  it("stays loading after a failed first load; a failed scan leaves no picker", async () => {
    env.server
      .set("load_project_provides", () => {
        throw new Error("项目未绑定");
      })
      .set("suggest_project_provides", () => {
        throw new Error("扫描失败");
      });
    renderProvides();
    expect(await screen.findByText("项目未绑定")).toBeInTheDocument();
    expect(await screen.findByText("扫描失败")).toBeInTheDocument();
    expect(screen.getByText("加载中")).toBeInTheDocument();
    expect(screen.queryByTestId("candidate-picker")).toBeNull();
  });
});

describe("ProvidesView, products", () => {
  const loaded = {
    Products: [
      { Name: "alpha", Root: "alpha", Tags: [], SecretsPlane: "", Provides: { x: item("x", "Skills/x") } },
      { Name: "vault", Root: "vault" },
    ],
  };
  const candidates = [
    { Source: "skills/x", Product: "alpha", Origin: "alpha/skills" },
    {
      Source: "skills/y",
      Name: "y",
      Type: "skill",
      Product: "alpha",
      Origin: "alpha/skills",
      Declared: false,
      Target: "t/y",
    },
    { Source: "skills/z", Name: "z", Product: "vault", Origin: "vault/skills" },
  ];

  it("shows one card per product with its offered candidates and saves products", async () => {
    env.server
      .set("load_project_provides", () => loaded)
      .set("suggest_project_provides", () => ({ Candidates: candidates }))
      .set("save_project_provides", () => ({}));
    renderProvides();
    const cards = await screen.findAllByTestId("product-card");
    expect(
      screen.getByText("多产品仓：2 个产品，1 项提供。身份型产品只发身份，密钥留在 Bitwarden。"),
    ).toBeInTheDocument();
    const [alpha, vault] = cards.map((c) => within(c));
    // skills/x is already provided (as Skills/x): only y is offered.
    expect(alpha.getByText("发现 1 项可提供资产")).toBeInTheDocument();
    expect(alpha.getByTestId("provide-row")).toHaveTextContent("alpha/Skills/x");
    expect(vault.getByText("身份型")).toBeInTheDocument();
    expect(vault.getByText("身份型产品：没有 Git 正文，密钥留在 Bitwarden 的同名项目下。")).toBeInTheDocument();
    expect(vault.getByText("身份型，无提供项")).toBeInTheDocument();

    const user = userEvent.setup();
    await user.click(vault.getByRole("button", { name: "全选" }));
    expect(vault.getByRole("button", { name: "清空" })).toBeInTheDocument();
    await user.click(vault.getByRole("button", { name: "添加选中的 1" }));
    expect(vault.queryByText("身份型")).toBeNull();
    expect(vault.getByText("已配置 1 项")).toBeInTheDocument();

    await user.click(alpha.getByRole("button", { name: "编辑 x" }));
    expect(alpha.getByTestId("provide-editor")).toHaveTextContent("alpha/Skills/x");
    await user.selectOptions(alpha.getAllByRole("combobox")[1], "public");
    await user.click(alpha.getByRole("button", { name: "global" }));
    expect(alpha.getByRole("button", { name: "global" })).toHaveAttribute("aria-pressed", "true");
    await user.selectOptions(alpha.getByRole("combobox", { name: "alpha 密钥平面" }), "global");
    await user.click(button("保存提供项"));
    await waitFor(() => expect(env.server.named("save_project_provides")).toHaveLength(1));
    expect(env.server.named("save_project_provides")[0].payload).toEqual({
      Products: [
        {
          Name: "alpha",
          Root: "alpha",
          Tags: ["global"],
          SecretsPlane: "global",
          IdentityOnly: false,
          Provides: { x: item("x", "Skills/x", { Visibility: "public" }) },
        },
        {
          Name: "vault",
          Root: "vault",
          Tags: [],
          SecretsPlane: "",
          IdentityOnly: false,
          Provides: { z: { Source: "skills/z", Name: "z" } },
        },
      ],
    });
  });

  it("normalizes the author directory at every keystroke and flips the identity flag", async () => {
    env.server.set("load_project_provides", () => loaded).set("suggest_project_provides", () => ({}));
    renderProvides();
    const [alpha] = (await screen.findAllByTestId("product-card")).map((c) => within(c));
    const user = userEvent.setup();
    const dir = alpha.getByRole("textbox", { name: "alpha 作者目录" });
    await user.clear(dir);
    await user.type(dir, "a/b");
    expect(dir).toHaveValue("ab");
    expect(alpha.getByTestId("product-dirs").textContent).toBe("ab/skills/  commands/  rules/  mcp/");
    await user.click(alpha.getByRole("checkbox", { name: "alpha 身份型产品" }));
    expect(alpha.getByText("身份型")).toBeInTheDocument();
    expect(alpha.getByText("身份型，无提供项")).toBeInTheDocument();
    await user.click(alpha.getByRole("button", { name: "删除 x" }));
    expect(
      alpha.getByText("请先在 ab 下的作者目录（skills、commands、rules、mcp）创建资产，再重新扫描。"),
    ).toBeInTheDocument();
  });

  it("shows the empty state of a repository without products", async () => {
    env.server.set("load_project_provides", () => ({ Products: [] })).set("suggest_project_provides", () => ({}));
    renderProvides();
    expect(await screen.findByText("当前项目还没有登记提供项")).toBeInTheDocument();
    expect(
      screen.getByText("请先在上面列出的作者目录中创建资产（skills、commands、rules、mcp），再重新扫描。"),
    ).toBeInTheDocument();
  });
});
