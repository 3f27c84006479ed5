// @vitest-environment jsdom
import { cleanup, screen } from "@testing-library/react";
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
