// @vitest-environment jsdom
import { cleanup, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it } from "vitest";
import { answer, renderView } from "../../test/render-view";
import { SyncView } from "./SyncView";

afterEach(cleanup);

const projects = [{ Root: "/w/a", Name: "a", Label: "Alpha", Initialized: true }];

function setUp(initialTarget: { key: string; label: string; root: string; plane: "global" | "local" } | null = null) {
  const items = (root: unknown) =>
    root === ""
      ? [{ Project: "core", Want: "latest", Installed: "v1", Available: "v2", UpdateAvailable: true }]
      : [
          { Project: "lint", Installed: "v3", Available: "v3" },
          { Project: "kit", Installed: "v1", Available: "v2", UpdateAvailable: true },
        ];
  return renderView(
    <SyncView
      deviceId="d"
      projects={projects}
      pullHistory={[]}
      initialTarget={initialTarget}
      onPullResult={() => {}}
    />,
    (fake) => fake.on("invoke_method", ({ projectRoot }) => answer({ Items: items(projectRoot) })),
  );
}

it("pre-ticks every update; ticking after a preview hides it and the confirm button", async () => {
  const user = userEvent.setup({ delay: null });
  setUp();
  await screen.findByText("2 项可更新");
  expect(screen.getByRole("checkbox", { name: "Global（本机） core" })).toHaveAttribute("aria-checked", "true");
  expect(screen.getByRole("checkbox", { name: "Alpha kit" })).toHaveAttribute("aria-checked", "true");
  expect(screen.getByText("已最新")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "预览更新" }));
  expect(screen.getByRole("button", { name: "确认更新 2 项" })).toBeInTheDocument();
  await user.click(screen.getByRole("checkbox", { name: "Alpha lint" }));
  expect(screen.queryByRole("button", { name: /确认更新/ })).toBeNull();
  expect(screen.queryByTestId("sync-preview")).toBeNull();
});

it("opened from a project, only that project's updates are pre-ticked", async () => {
  setUp({ key: "/w/a", label: "Alpha", root: "/w/a", plane: "local" });
  await screen.findByText("2 项可更新");
  expect(screen.getByRole("checkbox", { name: "Global（本机） core" })).toHaveAttribute("aria-checked", "false");
  expect(screen.getByRole("checkbox", { name: "Alpha kit" })).toHaveAttribute("aria-checked", "true");
});

// The apply's card by how the workspaces' updates ended: only all of them
// succeeding reads as a success; the per-workspace notices show either way.
it.each([
  { failing: [], card: ["succeeded", "订阅已更新"], notices: ["Global（本机）：更新完成", "Alpha：更新完成"] },
  {
    failing: ["/w/a"],
    card: ["warning", "2 个工作区中有 1 个更新失败：Alpha"],
    notices: ["Global（本机）：更新完成", "Alpha：工作区正忙，稍后再试"],
  },
  {
    failing: ["", "/w/a"],
    card: ["warning", "2 个工作区中有 2 个更新失败：Global（本机）、Alpha"],
    notices: ["Global（本机）：工作区正忙，稍后再试", "Alpha：工作区正忙，稍后再试"],
  },
])("an update failing in $failing.length workspaces", async ({ failing, card, notices }) => {
  const user = userEvent.setup({ delay: null });
  const { fake } = setUp();
  fake
    .on("get_active_operation", () => ({ active: false }))
    .on("run_operation", ({ projectRoot }) =>
      failing.includes(projectRoot as string)
        ? { error: "工作区正忙，稍后再试" }
        : { result_json: '{"PulledCount":1,"FailedCount":0}' },
    );
  await screen.findByText("2 项可更新");
  await user.click(screen.getByRole("button", { name: "预览更新" }));
  await user.click(screen.getByRole("button", { name: "确认更新 2 项" }));
  const cardEl = await waitFor(() => {
    const el = document.querySelector('[data-action-key="updates:apply:d"]');
    expect(el?.getAttribute("data-status")).not.toBe("running");
    return el as HTMLElement;
  });
  expect([cardEl.getAttribute("data-status"), cardEl.textContent]).toEqual([card[0], `更新 2 项订阅${card[1]}`]);
  for (const n of notices) expect(await screen.findByText(n)).toBeInTheDocument();
});
