// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ActionProvider } from "../../actions/provider";
import { actionSpec } from "../../actions/registry";
import { createActionStore, type ActionStore } from "../../actions/store";
import { setTransport } from "../../ipc/transport";
import { deferred, FakeTransport } from "../../test/fake-transport";
import type { SubscriptionItem } from "./model";
import { SubscriptionList } from "./SubscriptionList";

let fake: FakeTransport;
let store: ActionStore;
let bundles: SubscriptionItem[];
let saves: unknown[];
let rejected: string[];

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  saves = [];
  rejected = [];
  bundles = [
    { Name: "fmt", Source: "official", Pin: "v1.2.0", Installed: "v1.2.0", Available: "v1.3.0", UpdateAvailable: true },
    { Name: "lint", Source: "official", Available: "v2.0.0", Members: [{ Type: "skill", Name: "l" }] },
    { Name: "keys", Pin: "vault", SecretsOnly: true, Members: [{ Type: "secret", Name: "k" }] },
    { Name: "own", Home: true, Pin: "latest" },
  ];
  fake.on("invoke_method", ({ method, payloadJson }) => {
    if (method === "list_subscription_candidates") return { result_json: JSON.stringify({ Bundles: bundles }) };
    if (method === "set_requires") {
      saves.push(JSON.parse(payloadJson as string));
      return { result_json: JSON.stringify({ Rejected: rejected }) };
    }
    throw new Error(`unexpected ${String(method)}`);
  });
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

function renderList(plane: "global" | "local" = "global", root = "") {
  store = createActionStore();
  render(
    <ActionProvider store={store}>
      <SubscriptionList deviceId="A" root={root} plane={plane} hint="提示" />
    </ActionProvider>,
  );
}

const row = (name: string) => screen.getByRole("checkbox", { name }).closest("label") as HTMLElement;
const footer = () => screen.getByTestId("subscription-count").parentElement as HTMLElement;

describe("SubscriptionList", () => {
  it("loads, ticks, pins and saves the whole set, then shows the device's state again", async () => {
    renderList();
    await screen.findByRole("checkbox", { name: "fmt" });
    expect(fake.calls[0].args).toMatchObject({
      method: "list_subscription_candidates",
      projectRoot: "",
      workspacePlane: "global",
      payloadJson: "{}",
      actionKey: "requires:load:A:global",
    });
    expect(screen.getByText("1 个已订阅项目有新版本，到「更新」页预览后安装。")).toBeInTheDocument();
    expect(within(footer()).getByText("与设备上的记录一致")).toBeInTheDocument();
    expect(screen.getByTestId("subscription-count")).toHaveTextContent("已订阅 2 / 4");
    // A pinned item names its pin; a click follows the newest again.
    fireEvent.click(within(row("fmt")).getByRole("button", { name: "固定在 v1.2.0" }));
    expect(screen.getByRole("checkbox", { name: "fmt" })).toHaveAttribute("aria-checked", "true");
    // Ticking lint gives it "latest"; its pin button then fixes the available version.
    fireEvent.click(row("lint"));
    fireEvent.click(within(row("lint")).getByRole("button", { name: "跟随最新" }));
    expect(within(footer()).getByTestId("subscription-pending")).toHaveTextContent("+1~1lint、fmt");
    fireEvent.click(screen.getByRole("button", { name: "保存订阅" }));
    await waitFor(() => expect(saves).toHaveLength(1));
    expect(saves[0]).toEqual({ Requires: { fmt: "latest", keys: "vault", lint: "v2.0.0" } });
    bundles[0].Pin = "latest";
    bundles[1].Pin = "v2.0.0";
    await waitFor(() => expect(within(footer()).getByText("与设备上的记录一致")).toBeInTheDocument());
    expect(fake.calls.filter((c) => c.args.method === "list_subscription_candidates")).toHaveLength(2);
  });

  it("a save that leaves names out lists them after the reload", async () => {
    rejected = ["lint", "x"];
    renderList();
    fireEvent.click(await screen.findByRole("checkbox", { name: "lint" }));
    fireEvent.click(screen.getByRole("button", { name: "保存订阅" }));
    expect(await screen.findByText("已保存，但未订阅：lint、x")).toBeInTheDocument();
  });

  it("in a project the home item is ticked, locked and outside the bulk buttons", async () => {
    renderList("local", "/p");
    const own = await screen.findByRole("checkbox", { name: "own" });
    expect(own).toHaveAttribute("aria-checked", "true");
    expect(own).toBeDisabled();
    expect(within(row("own")).getByText("本仓 · 必装")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "清除当前" }));
    expect(own).toHaveAttribute("aria-checked", "true");
    expect(screen.getByTestId("subscription-count")).toHaveTextContent("已订阅 0 / 4");
    fireEvent.click(screen.getByRole("button", { name: "全选当前" }));
    // keys (vault) comes back as "latest", fmt keeps its version.
    expect(screen.getByTestId("subscription-pending")).toHaveTextContent("+1~1lint、keys");
    expect(fake.calls[0].args).toMatchObject({
      projectRoot: "/p",
      workspacePlane: "local",
      actionKey: "requires:load:A:/p",
    });
  });

  it.each([
    ["global", "", "没有匹配的项目", "当前没有带 global 标签的项目。"],
    ["全部", "nothing-matches", "没有匹配的项目", "换个关键词，或把筛选切回「全部」。"],
  ])("filter %s with search %j shows its empty text", async (filter, search, text, hint) => {
    renderList();
    await screen.findByRole("checkbox", { name: "fmt" });
    fireEvent.click(screen.getByRole("button", { name: filter }));
    fireEvent.change(screen.getByLabelText("搜索"), { target: { value: search } });
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByText(hint)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "全选当前" })).toBeDisabled();
  });

  it("an empty answer says where items come from", async () => {
    bundles = [];
    renderList();
    expect(await screen.findByText("这个范围里还没有可订阅的项目")).toBeInTheDocument();
  });

  it("a load refused while a pull holds the workspace shows why and runs once the pull ends", async () => {
    store = createActionStore();
    const pull = deferred<void>();
    void store.run(
      actionSpec("operation:pull:A:global", "正在拉取 Global 资产", "A", ["workspace:global"], "operation"),
      () => pull.promise,
    );
    render(
      <ActionProvider store={store}>
        <SubscriptionList deviceId="A" root="" plane="global" />
      </ActionProvider>,
    );
    await waitFor(() =>
      expect(store.getState().records.get("refused:requires:load:A:global")?.error).toBe(
        "需等待“正在拉取 Global 资产”完成",
      ),
    );
    expect(fake.calls).toHaveLength(0);
    pull.resolve();
    expect(await screen.findByRole("checkbox", { name: "fmt" })).toBeInTheDocument();
  });
});
