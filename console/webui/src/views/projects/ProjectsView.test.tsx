// @vitest-environment jsdom
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it, vi } from "vitest";
import { ActionProvider } from "../../actions/provider";
import { answer, renderView } from "../../test/render-view";
import { ProjectsView } from "./ProjectsView";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const projects = [
  { Root: "/w/a", Name: "a", Initialized: true },
  { Root: "/w/b", Name: "b", Initialized: false },
  { Root: "/w/c", Name: "c", Initialized: true, Exists: false, Error: "目录不存在" },
];

function setUp() {
  const refresh = vi.fn(async () => {});
  const view = renderView(<ProjectsView deviceId="d" projects={projects} onRefresh={refresh} onOpen={() => {}} />);
  view.fake.on("invoke_method", ({ projectRoot }) => {
    if (projectRoot === "/w/b") throw 'status: Unknown, message: "缺少 .git"';
    return answer({});
  });
  return { ...view, refresh };
}

it("auto-initialises three roots one by one; the failed one stays selected after one refresh", async () => {
  const user = userEvent.setup({ delay: null });
  const { methodCalls, refresh } = setUp();
  expect(screen.getByText("共 3 个 · 已初始化 2")).toBeInTheDocument();
  expect(screen.getByText("目录缺失")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "选择" }));
  await user.click(screen.getByRole("button", { name: "全选" }));
  await user.click(screen.getByRole("button", { name: "自动初始化" }));
  await waitFor(() => expect(refresh).toHaveBeenCalledTimes(1));
  expect(methodCalls("auto_init_managed_project").map((a) => [a.projectRoot, a.workspacePlane, a.actionKey])).toEqual([
    ["/w/a", "local", "projects:auto-init:d:/w/a"],
    ["/w/b", "local", "projects:auto-init:d:/w/b"],
    ["/w/c", "local", "projects:auto-init:d:/w/c"],
  ]);
  await screen.findByText("已选 1");
  expect(screen.getByRole("checkbox", { name: "选择 b" })).toHaveAttribute("aria-checked", "true");
  expect(screen.getByRole("checkbox", { name: "选择 a" })).toHaveAttribute("aria-checked", "false");
});

it("a declined purge confirmation calls nothing", async () => {
  const user = userEvent.setup({ delay: null });
  const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
  const { fake, refresh } = setUp();
  await user.click(screen.getByRole("button", { name: "选择" }));
  await user.click(screen.getByRole("checkbox", { name: "选择 a" }));
  await user.click(screen.getByRole("button", { name: "移除管理" }));
  expect(confirm).toHaveBeenCalledWith(
    "将移除管理选中的 1 个项目：清理 .zub、IDE 落地与凭据配置，不删除业务源码。继续？",
  );
  expect(fake.calls).toEqual([]);
  expect(refresh).not.toHaveBeenCalled();
});

it("the filter matches label, name and root together and offers to clear itself", async () => {
  const user = userEvent.setup({ delay: null });
  setUp();
  await user.type(screen.getByRole("textbox", { name: "按名称或路径过滤" }), "/w/");
  expect(screen.getByText("3 / 3 个匹配")).toBeInTheDocument();
  await user.type(screen.getByRole("textbox", { name: "按名称或路径过滤" }), "zzz");
  const empty = screen.getByText("没有匹配的项目").parentElement as HTMLElement;
  await user.click(within(empty).getByRole("button", { name: "清空过滤" }));
  expect(screen.getByText("共 3 个 · 已初始化 2")).toBeInTheDocument();
});

it("a device without projects offers the import instead of the selection", () => {
  renderView(<ProjectsView deviceId="d" projects={[]} onRefresh={async () => {}} onOpen={() => {}} />);
  expect(screen.getByRole("button", { name: "选择" })).toBeDisabled();
  expect(screen.getByText("这台设备还没有受管项目")).toBeInTheDocument();
  expect(screen.getAllByRole("button", { name: "导入目录" })).toHaveLength(2);
});

it("scan results outlive the view in the registry, the ticks do not; a root listing has no way up", async () => {
  const user = userEvent.setup({ delay: null });
  const { fake, store, unmount } = renderView(
    <ProjectsView deviceId="d" projects={projects} onRefresh={async () => {}} onOpen={() => {}} />,
    (f) =>
      f
        .on("invoke_method", () =>
          answer({ Current: "/", Parent: "", Home: "/home/u", Roots: ["/"], Entries: [{ Name: "srv", Path: "/srv" }] }),
        )
        .on("get_active_operation", () => ({ active: false }))
        .on("run_operation", () => answer({ Projects: [{ Root: "/w/a" }, { Root: "/srv/new", Initialized: false }] })),
  );
  await user.click(screen.getByRole("button", { name: "导入目录" }));
  await screen.findByRole("button", { name: "srv" });
  expect(screen.queryByRole("button", { name: "上一级" })).toBeNull();
  expect(screen.getByRole("button", { name: "Home" })).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "扫描此范围" }));
  await user.click(await screen.findByRole("checkbox", { name: "/srv/new" }));
  expect(screen.getByText("1 个尚未接管 · 已选 1")).toBeInTheDocument();
  unmount();

  render(
    <ActionProvider store={store}>
      <ProjectsView deviceId="d" projects={projects} onRefresh={async () => {}} onOpen={() => {}} />
    </ActionProvider>,
  );
  expect(screen.getByText("上次扫描还有 1 个尚未接管的项目")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "继续导入" }));
  expect(await screen.findByText("1 个尚未接管 · 已选 0")).toBeInTheDocument();
  expect(fake.calls.filter((c) => c.command === "run_operation")).toHaveLength(1);
});

it("a root imported from the scan results and removed since can be imported again", async () => {
  const user = userEvent.setup({ delay: null });
  let managed = projects;
  const view = (list: typeof projects) => (
    <ProjectsView deviceId="d" projects={list} onRefresh={async () => {}} onOpen={() => {}} />
  );
  const { rerender, methodCalls, store } = renderView(view(managed), (f) =>
    f
      .on("invoke_method", ({ method }) =>
        method === "browse_directories" ? answer({ Current: "/srv", Parent: "/", Entries: [] }) : answer({}),
      )
      .on("get_active_operation", () => ({ active: false }))
      .on("run_operation", () => answer({ Projects: [{ Root: "/srv/new", Initialized: true }] })),
  );
  await user.click(screen.getByRole("button", { name: "导入目录" }));
  await user.click(await screen.findByRole("button", { name: "扫描此范围" }));
  const row = () => document.querySelector('[data-root="/srv/new"]') as HTMLElement | null;
  await user.click(await within(await waitFor(() => row()!)).findByRole("button", { name: "导入" }));
  await within(row()!).findByText("已导入");

  // The refresh after the import lists it; a later one, after its removal, does not.
  managed = [...projects, { Root: "/srv/new", Name: "new", Initialized: true }];
  const show = (list: typeof projects) => rerender(<ActionProvider store={store}>{view(list)}</ActionProvider>);
  show(managed);
  expect(row()).toBeNull();
  show(projects);
  expect(within(row()!).queryByText("已导入")).toBeNull();
  expect(within(row()!).getByRole("checkbox", { name: "/srv/new" })).toBeEnabled();
  await user.click(within(row()!).getByRole("button", { name: "导入" }));
  await within(row()!).findByText("已导入");
  expect(methodCalls("register_managed_project").map((a) => a.payloadJson)).toEqual([
    '{"Root":"/srv/new"}',
    '{"Root":"/srv/new"}',
  ]);
});
