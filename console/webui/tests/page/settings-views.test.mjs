// The settings, write-back, local overrides and provided-assets views in
// Chromium, answered by the fake server's settings scenario: each walk does
// what a user does there and checks what reaches the server, with the layout
// photographed and checked at both supported window sizes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { pageSuite, savedDevices } from "./harness.mjs";
import { checkLayout, sizes, waitInSight } from "./layout.mjs";
import { loadScenario, openScenarioPage, remoteDevice } from "./scenario-bridge.mjs";

const suite = pageSuite();

const localDevice = { ...remoteDevice, id: "local", label: "本机", kind: "local" };
const ATLAS = "/home/lin/work/atlas-api";
const BEACON = "/home/lin/work/beacon-web";

const open = (device = remoteDevice) =>
  openScenarioPage(suite.browser, suite.url, loadScenario("settings"), {
    viewport: sizes[0],
    commands: {
      ...savedDevices(device),
      stop_service: { value: null },
    },
  });

const payloadOf = (call) => JSON.parse(call.args.payloadJson);

// Every call of a walk is answered by the scenario: no action failed.
async function assertNothingFailed(page) {
  assert.deepEqual(await page.locator("[data-status=failed]").allInnerTexts(), []);
}

const nav = (page, name) =>
  page.getByRole("navigation", { name: "控制台导航" }).getByRole("button", { name, exact: true }).click();

async function openProject(page, root) {
  await page.getByRole("navigation", { name: "控制台导航" }).getByRole("button", { name: /^项目/ }).first().click();
  await page.locator(`[data-testid=view-projects] [data-root="${root}"]`).click();
  await page.getByTestId("view-project").waitFor();
}

describe("settings and the local cleanup", () => {
  it("saves the device configuration, restarts and reconnects", async () => {
    const { page, errors, calls, serverCalls } = await open(localDevice);
    await nav(page, "设置");
    const view = page.getByTestId("view-settings");
    await view.waitFor();
    await view.getByText("与设备上的配置一致").waitFor();
    assert.equal(await view.getByLabel("服务空闲退出").inputValue(), "30m");
    await checkLayout(page, "settings");

    // An unreachable repository is refused with the server's reason.
    await view.getByLabel("Zub 私仓").fill("https://git.example.com/lin/wrong.git");
    await view.getByRole("button", { name: "保存设置" }).click();
    await view.getByText("私仓认证失败（git.example.com）：git ls-remote: Authentication failed").waitFor();
    assert.equal(await view.getByText("有未保存的改动").count(), 1);

    await view.getByLabel("Zub 私仓").fill("https://git.example.com/lin/zub-vault.git");
    await view.getByLabel("服务空闲退出").fill("2h");
    await view.getByRole("checkbox", { name: "claude-code" }).click();
    await view.getByLabel("内容对比工具").selectOption("git");
    await view.getByPlaceholder("例如 vscode、meld、beyondcompare").fill("meld");
    await view.getByRole("button", { name: "保存设置" }).click();
    await view.getByText("与设备上的配置一致").waitFor();
    const saves = await serverCalls("save_global_settings");
    assert.equal(saves.length, 2);
    assert.deepEqual(payloadOf(saves[1]), {
      RepoURL: "https://git.example.com/lin/zub-vault.git",
      IDEs: ["cursor", "claude-code"],
      ServerIdleTimeout: "2h",
      SessionTimeout: "4h",
      AutoReunlockOnTimeout: true,
      DiffTool: "git",
      DiffToolName: "meld",
    });
    assert.equal(saves[1].args.actionKey, "settings:save:local");
    assert.equal(saves[1].args.workspacePlane, "global");
    await view.getByText("当前生效：cursor · claude-code · 配置的编辑器 code").waitFor();
    await checkLayout(page, "settings-saved");

    const before = (await calls()).length;
    await view.getByRole("button", { name: "重启服务并重连" }).click();
    await page.waitForFunction(
      (n) => window.__zubFake.calls.slice(n).some((c) => c.command === "connect_target"),
      before,
    );
    // The restart covers the page until it has reconnected and reloaded.
    await page.getByTestId("busy-overlay").waitFor({ state: "detached" });
    await page.getByTestId("view-settings").waitFor();
    const after = (await calls()).slice(before).map((c) => c.command);
    assert.deepEqual(
      after.filter((c) => c === "stop_service" || c === "connect_target"),
      ["stop_service", "connect_target"],
    );
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });

  it("previews the local cleanup and runs it after the typed confirmation", async () => {
    const { page, errors, serverCalls } = await open(localDevice);
    await nav(page, "设置");
    const card = page.getByTestId("local-cleanup");
    await card.getByRole("button", { name: "扫描可清理项" }).click();
    await card.getByText("/home/lin/.cursor/mcp.json").waitFor();
    await card.getByText("保留：Zub Console · 运行时四件套 · 当前 zub-server").waitFor();
    await card.scrollIntoViewIfNeeded();
    await checkLayout(page, "settings-cleanup-preview");
    const run = card.getByRole("button", { name: "清理本机" });
    await card.getByPlaceholder("输入“清理本机”确认").fill("清理本机 ");
    assert.equal(await run.isDisabled(), true);
    await card.getByPlaceholder("输入“清理本机”确认").fill("清理本机");
    await run.click();
    await card.getByText("已删除 2 项，修改 1 份共享配置， 撤销 1 项凭据。").waitFor();
    await card.getByText("重启 Cursor 后 MCP 列表才会刷新").waitFor();
    const [cleanup] = await serverCalls("cleanup_local_installation");
    assert.deepEqual(payloadOf(cleanup), { Confirmed: true });
    assert.equal(cleanup.args.actionKey, "cleanup:run:local");
    await checkLayout(page, "settings-cleanup-result");
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });

  it("shows no cleanup for a remote device", async () => {
    const { page } = await open();
    await nav(page, "设置");
    await page.getByTestId("settings-device-info").waitFor();
    assert.equal(await page.getByTestId("local-cleanup").count(), 0);
    await page.close();
  });
});

describe("write-back and secrets", () => {
  it("previews, writes both, and lists the secrets by path and state", async () => {
    const { page, errors, serverCalls } = await open();
    await openProject(page, ATLAS);
    await page
      .getByTestId("view-project")
      .getByRole("button", { name: /写回与密钥/ })
      .click();
    const view = page.getByTestId("view-writeback");
    await view.getByRole("button", { name: "预览写回" }).click();
    await view.getByText("commands/legacy-deploy.md").waitFor();
    await view.getByRole("button", { name: "写回个人资产" }).click();
    await view.getByText("个人资产已写回 3 项").waitFor();
    await view.getByText("密钥请用「提交密钥」单独提交。").waitFor();
    await view.getByRole("button", { name: "提交密钥" }).click();
    await view.getByText("密钥新增 1、更新 2").waitFor();
    const [push] = await serverCalls("push_personal");
    assert.equal(push.args.projectRoot, ATLAS);
    assert.equal(push.args.workspacePlane, "local");
    assert.equal(push.args.actionKey, `operation:push-personal:lab:${ATLAS}`);

    await view.getByRole("button", { name: "列出密钥" }).click();
    const groups = view.getByTestId("secret-group");
    await groups.first().waitFor();
    assert.deepEqual(await groups.evaluateAll((gs) => gs.map((g) => g.firstElementChild.textContent)), [
      "lin/atlas-apihttps://git.example.com/lin/atlas-api.git2 条",
      "未归属1 条",
      "疑似孤儿registry 查无此产品1 条",
    ]);
    await view.getByText("未落地").waitFor();
    await checkLayout(page, "writeback-project");
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });
  it("works on the device-wide workspace from the Global assets view", async () => {
    const { page, errors, serverCalls } = await open();
    await nav(page, "Global 资产");
    await page.getByRole("button", { name: /写回与密钥/ }).click();
    const view = page.getByTestId("view-writeback");
    await view.getByRole("button", { name: "预览写回" }).click();
    await view.getByText("没有个人资产改动。", { exact: true }).waitFor();
    await view.getByText("Global 工作区没有个人资产改动。").waitFor();
    await view.getByRole("button", { name: "写回个人资产" }).waitFor();
    const [preview] = await serverCalls("preview_push");
    assert.equal(preview.args.projectRoot, "");
    assert.equal(preview.args.workspacePlane, "global");
    assert.equal(preview.args.actionKey, "write:preview:lab:global");
    await view.getByRole("button", { name: "列出密钥" }).click();
    await view.getByText("这个平面下没有远端登记的密钥文件").waitFor();
    await view.getByText("Bitwarden session 未认证，只列出本机文件。").waitFor();
    await checkLayout(page, "writeback-global");
    await view.getByRole("button", { name: "返回" }).click();
    await page.getByTestId("view-global").waitFor();
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });
});

describe("local overrides", () => {
  // At the window's minimum size, where the edit, the diff and the created
  // ticket are drawn below the fold and must scroll into sight.
  it("edits an installed asset, shows its diff and submits it upstream", async () => {
    const { page, errors, serverCalls } = await open();
    await page.setViewportSize(sizes[1]);
    await openProject(page, ATLAS);
    await page
      .getByTestId("view-project")
      .getByRole("button", { name: /本地覆写/ })
      .click();
    const view = page.getByTestId("view-overrides");
    const rows = view.getByTestId("override-asset");
    await rows.first().waitFor();
    await checkLayout(page, "overrides-list");
    await rows.first().getByRole("button", { name: "修改" }).click();
    await waitInSight(view.getByText("改完先预览 diff，再连带上游票据一起提交。"), "the edit");
    const skill = view.getByLabel("SKILL.md");
    await skill.fill(
      "# Code review\n\nReview every change for correctness first.\nCheck the API schema against openapi.yaml.\n",
    );
    await view.getByRole("button", { name: "预览修改" }).click();
    await waitInSight(view.getByTestId("override-diff"), "the diff");
    await checkLayout(page, "overrides-diff");
    await view.getByPlaceholder("owner/repo").fill("zub/zub-core-skills");
    await view.getByRole("button", { name: "提交 Issue 并启用覆写" }).click();
    await waitInSight(
      view.getByRole("link", { name: "Issue 已创建：https://git.example.com/zub/zub-core-skills/issues/31" }),
      "the created ticket",
    );
    const [apply] = await serverCalls("apply_official_override");
    assert.deepEqual(payloadOf(apply), {
      Project: "zub-core-skills",
      Type: "skill",
      Name: "code-review",
      Files: [
        {
          Path: "SKILL.md",
          Content:
            "# Code review\n\nReview every change for correctness first.\nCheck the API schema against openapi.yaml.\n",
        },
        { Path: "checklist.md", Content: "- tests\n- naming\n" },
      ],
      OriginRepo: "zub/zub-core-skills",
      Title: "fix: code-review",
      Mode: "issue",
      Branch: "",
    });
    // The list is loaded again: the asset is now overridden.
    await rows.first().getByText("覆写中").waitFor();
    await checkLayout(page, "overrides-submitted");
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });
});

describe("provided assets", () => {
  it("takes a suggestion, edits an item and saves the list", async () => {
    const { page, errors, serverCalls } = await open();
    await openProject(page, ATLAS);
    await page
      .getByTestId("view-project")
      .getByRole("button", { name: /我提供的资产/ })
      .click();
    const view = page.getByTestId("view-provides");
    const picker = view.getByTestId("candidate-picker");
    await picker.getByText("发现 2 项可提供资产").waitFor();
    await checkLayout(page, "provides-single");
    await picker.getByRole("checkbox", { name: "ZubAssets/rules/openapi-lint.md" }).click();
    await picker.getByRole("button", { name: "添加选中的 1" }).click();
    await view.getByRole("button", { name: "编辑 api-review" }).click();
    await view.getByTestId("provide-editor").getByRole("combobox").first().selectOption("public");
    await view.getByRole("button", { name: "完成编辑" }).click();
    await view.getByText("有未保存的改动").waitFor();
    await view.getByRole("button", { name: "保存提供项" }).click();
    await view.getByText("已配置 2 项").waitFor();
    const [save] = await serverCalls("save_project_provides");
    assert.deepEqual(payloadOf(save), {
      ProvidesRoot: "ZubAssets",
      Provides: {
        "api-review": {
          Source: "ZubAssets/skills/api-review",
          Name: "api-review",
          Type: "skill",
          Visibility: "public",
          Plane: "local",
        },
        "openapi-lint": {
          Source: "ZubAssets/rules/openapi-lint.md",
          Name: "openapi-lint",
          Type: "rule",
          Visibility: "private",
          Plane: "local",
          Origin: "ZubAssets/rules",
          Declared: false,
        },
      },
    });
    assert.equal(save.args.projectRoot, ATLAS);
    assert.equal((await serverCalls("load_project_provides")).length, 2);
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });

  it("shows the products of a multi-product repository", async () => {
    const { page, errors, serverCalls } = await open();
    await openProject(page, BEACON);
    await page
      .getByTestId("view-project")
      .getByRole("button", { name: /我提供的资产/ })
      .click();
    const view = page.getByTestId("view-provides");
    await view.getByText("多产品仓：2 个产品，1 项提供。身份型产品只发身份，密钥留在 Bitwarden。").waitFor();
    const cards = view.getByTestId("product-card");
    assert.equal(await cards.count(), 2);
    await cards.nth(1).getByText("身份型产品：没有 Git 正文，密钥留在 Bitwarden 的同名项目下。").waitFor();
    await checkLayout(page, "provides-products");
    assert.deepEqual(
      (await serverCalls("load_project_provides")).map((c) => c.args.projectRoot),
      [BEACON],
    );
    assert.deepEqual(errors, []);
    await assertNothingFailed(page);
    await page.close();
  });
});
