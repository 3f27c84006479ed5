// @vitest-environment jsdom
import { cleanup, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it } from "vitest";
import { answer, renderView } from "../../test/render-view";
import { DeleteView } from "./DeleteView";

afterEach(cleanup);

const candidates = [
  { Label: "vault/review", Kind: "zub", Partition: "remote" },
  { Label: "OPENAI_API_KEY", Kind: "secret" },
  { Label: "~/.cursor/rules/x", Kind: "bundle", Partition: "local" },
  { Label: "index", Kind: "zub", ReadOnly: true },
];

function setUp(deleteAnswer: () => unknown) {
  const view = renderView(
    <DeleteView
      deviceId="d"
      projects={[
        { Root: "/w/a", Name: "a", Initialized: true },
        { Root: "/w/b", Name: "b" },
      ]}
    />,
  );
  view.fake
    .on("invoke_method", () => answer(candidates))
    .on("get_active_operation", () => ({ active: false }))
    .on("run_operation", deleteAnswer);
  return view;
}

it("locks the other partition, needs the typed word and deletes one partition", async () => {
  const user = userEvent.setup({ delay: null });
  const { fake, methodCalls } = setUp(() => answer({ Mode: "local", BundlesDeleted: 1, Remnants: ["~/.cache/x"] }));
  expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Global（本机）", "a"]);
  await user.click(screen.getByRole("button", { name: "列出库存" }));
  await screen.findByText("远端（改 Bitwarden 与私仓）");
  expect(methodCalls("list_delete_candidates")).toEqual([
    {
      method: "list_delete_candidates",
      projectRoot: "",
      workspacePlane: "global",
      payloadJson: '{"IncludeRemote":true}',
      actionKey: "delete:list:d:global",
    },
  ]);
  expect(screen.queryByText("index")).toBeNull();
  expect(screen.getByText("2 项")).toBeInTheDocument(); // a candidate without a partition is remote

  await user.click(screen.getByRole("checkbox", { name: "~/.cursor/rules/x" }));
  expect(screen.getByText("已锁定，先清空另一个分区")).toBeInTheDocument();
  expect(screen.getByRole("checkbox", { name: "vault/review" })).toBeDisabled();
  expect(screen.getByText("已选 1 项 · 本机")).toBeInTheDocument();

  const confirm = screen.getByRole("textbox", { name: "删除确认" });
  const button = screen.getByRole("button", { name: "删除选中项" });
  await user.type(confirm, "删掉");
  expect(button).toBeDisabled();
  await user.clear(confirm);
  await user.type(confirm, " 删除 ");
  expect(button).toBeEnabled();
  await user.click(button);
  await screen.findByText("只清了本机，远端未改动。");
  const run = fake.calls.find((c) => c.command === "run_operation");
  expect(JSON.parse(String(run?.args.payloadJson))).toEqual({ Items: [candidates[2]], Confirmed: true, Mode: "local" });
  expect(run?.args.actionKey).toBe("operation:delete:d:global");
  expect(screen.getByText("残留（需要手工处理）")).toBeInTheDocument();
  expect(screen.queryByRole("checkbox")).toBeNull();
});

it("a failed deletion keeps the list, the ticks and the confirmation", async () => {
  const user = userEvent.setup({ delay: null });
  setUp(() => {
    throw 'status: Unknown, message: "Bitwarden 已锁定"';
  });
  await user.click(screen.getByRole("button", { name: "列出库存" }));
  await user.click(await screen.findByRole("checkbox", { name: "vault/review" }));
  await user.type(screen.getByRole("textbox", { name: "删除确认" }), "删除");
  await user.click(screen.getByRole("button", { name: "删除选中项" }));
  await screen.findByText('status: Unknown, message: "Bitwarden 已锁定"');
  expect(screen.getByRole("checkbox", { name: "vault/review" })).toHaveAttribute("aria-checked", "true");
  expect(screen.getByRole("textbox", { name: "删除确认" })).toHaveValue("删除");
});

it("changing the scope discards the listing", async () => {
  const user = userEvent.setup({ delay: null });
  setUp(() => answer({}));
  await user.click(screen.getByRole("button", { name: "列出库存" }));
  await screen.findByRole("checkbox", { name: "vault/review" });
  await user.selectOptions(screen.getByRole("combobox", { name: "删除范围" }), "/w/a");
  await waitFor(() => expect(screen.queryByRole("checkbox")).toBeNull());
  expect(
    screen.getByText("列出库存会读取 Bitwarden 与私仓，需要已认证的 session；这一步不改动任何东西。"),
  ).toBeInTheDocument();
});
