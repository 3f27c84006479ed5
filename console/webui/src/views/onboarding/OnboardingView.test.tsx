// @vitest-environment jsdom
import { cleanup, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it, vi } from "vitest";
import { answer, renderView } from "../../test/render-view";
import { OnboardingView } from "./OnboardingView";

afterEach(cleanup);

const bundles = [
  { Name: "core", Tags: ["global"] },
  { Name: "extra", Tags: [] },
];

it("stays on step 1 with the repository failure, then walks to step 3 and finishes", async () => {
  const user = userEvent.setup({ delay: null });
  const setSettings = vi.fn();
  const complete = vi.fn(async () => {});
  let reachable = false;
  const { fake, methodCalls } = renderView(
    <OnboardingView
      deviceId="d"
      globalSettings={{ AvailableIDEs: ["cursor", "vscode"] }}
      setGlobalSettings={setSettings}
      onComplete={complete}
      onPull={async () => {}}
    />,
  );
  fake.on("invoke_method", ({ method }) => {
    if (method === "save_global_settings")
      return answer(reachable ? {} : { RepoAuthRequired: true, ConnectError: "", RepoHost: "git.example.com" });
    if (method === "load_global_settings") return answer({ RepoURL: "https://r" });
    if (method === "list_subscription_candidates") return answer({ Bundles: bundles });
    return answer({});
  });
  await user.type(screen.getByPlaceholderText("https://..."), "https://r");
  await user.click(screen.getByRole("button", { name: "验证并继续" }));
  await screen.findByText("私仓认证失败（git.example.com）：需要先配置 Git 凭据");
  expect(methodCalls("load_global_settings")).toEqual([]);
  expect(setSettings).not.toHaveBeenCalled();

  reachable = true;
  await user.click(screen.getByRole("button", { name: "验证并继续" }));
  await screen.findByText("已选 1 / 2。带 global 标签的会在新机器上默认勾选。");
  expect(setSettings).toHaveBeenCalledWith({ RepoURL: "https://r" });
  expect(JSON.parse(String(methodCalls("save_global_settings")[1].payloadJson))).toEqual({
    RepoURL: "https://r",
    IDEs: ["cursor"],
    ServerIdleTimeout: "30m",
  });

  await user.click(screen.getByRole("checkbox", { name: "core" }));
  await user.click(screen.getByRole("button", { name: "保存选择" }));
  await screen.findByText("设备初始化完成");
  expect(methodCalls("set_requires")[0]).toMatchObject({
    projectRoot: "",
    workspacePlane: "global",
    payloadJson: '{"Requires":{}}',
  });

  await user.click(screen.getByRole("button", { name: "进入控制台" }));
  expect(complete).toHaveBeenCalledTimes(1);
});

it("step 2 goes back to step 1 keeping the choice", async () => {
  const user = userEvent.setup({ delay: null });
  const { fake, methodCalls } = renderView(
    <OnboardingView
      deviceId="d"
      globalSettings={{ AvailableIDEs: ["cursor", "vscode"], SelectedIDEs: ["cursor"] }}
      setGlobalSettings={() => {}}
      onComplete={async () => {}}
      onPull={async () => {}}
    />,
  );
  fake.on("invoke_method", ({ method }) =>
    answer(method === "list_subscription_candidates" ? { Bundles: bundles } : {}),
  );
  await user.type(screen.getByPlaceholderText("https://..."), "https://git.example.com/v.git");
  await user.clear(screen.getByDisplayValue("30m"));
  await user.type(screen.getByDisplayValue(""), "2h");
  await user.click(screen.getByRole("checkbox", { name: "vscode" }));
  await user.click(screen.getByRole("button", { name: "验证并继续" }));
  await user.click(await screen.findByRole("checkbox", { name: "extra" }));
  await user.click(screen.getByRole("button", { name: "返回上一步" }));

  // Step 1 again, with everything as it was chosen there.
  expect(screen.getByRole("listitem", { current: "step" })).toHaveTextContent("私仓");
  expect(screen.getByPlaceholderText("https://...")).toHaveValue("https://git.example.com/v.git");
  expect(screen.getByDisplayValue("2h")).toBeInTheDocument();
  expect(screen.getByRole("checkbox", { name: "cursor" })).toHaveAttribute("aria-checked", "true");
  expect(screen.getByRole("checkbox", { name: "vscode" })).toHaveAttribute("aria-checked", "true");
  await user.click(screen.getByRole("button", { name: "验证并继续" }));
  await screen.findByText("已选 1 / 2。带 global 标签的会在新机器上默认勾选。");
  const saves = methodCalls("save_global_settings").map((c) => JSON.parse(String(c.payloadJson)));
  expect(saves).toHaveLength(2);
  expect(saves[1]).toEqual(saves[0]);
  expect(saves[1]).toEqual({
    RepoURL: "https://git.example.com/v.git",
    IDEs: ["cursor", "vscode"],
    ServerIdleTimeout: "2h",
  });
});
