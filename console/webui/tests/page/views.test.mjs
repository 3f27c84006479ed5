// The console views of a signed-in device in Chromium, answered by the fake
// server's scenario: onboarding, overview, projects with import and batch
// actions, binding, sync and delete. Each view is photographed at the
// window's full and minimum size and checked for horizontal overflow.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { pageSuite } from "./harness.mjs";
import { sizes, waitInSight } from "./layout.mjs";
import { loadScenario, openScenarioPage } from "./scenario-bridge.mjs";

const shots = process.env.ZUB_SCREENSHOT_DIR ?? join(tmpdir(), "zub-webui-shots");
mkdirSync(shots, { recursive: true });

const suite = pageSuite();

// Elements of the main column that stick out to the right: content wider
// than a box that lets it spill, or a box that reaches past the column
// without an ancestor that clips or scrolls it.
function overflowInMain() {
  const main = document.querySelector("main");
  const limit = main.getBoundingClientRect().right + 1;
  const out = [];
  const clipped = (el) => {
    for (let a = el.parentElement; a && a !== main; a = a.parentElement) {
      const o = getComputedStyle(a).overflowX;
      if (o !== "visible") return true;
    }
    return false;
  };
  for (const el of main.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    if (style.display === "none" || style.display === "inline") continue;
    const spills = style.overflowX === "visible" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0;
    const past = el.getBoundingClientRect().right > limit && !clipped(el);
    if (spills || past) out.push(`${el.tagName.toLowerCase()}.${el.className} «${el.textContent.slice(0, 40)}»`);
  }
  if (main.scrollWidth > main.clientWidth + 1) out.push("main itself");
  return out;
}

async function shoot(page, name) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    // Laid out and painted at the new size.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const bad = await page.evaluate(overflowInMain);
    assert.deepEqual(bad, [], `${name} at ${size.width}×${size.height} overflows`);
    await page.screenshot({ path: join(shots, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(sizes[0]);
}

const open = (script = loadScenario("workspace"), options = {}) =>
  openScenarioPage(suite.browser, suite.url, script, { viewport: sizes[0], ...options });

// Follows a link of the overview into another view.
const openFromOverview = (page, name) => page.getByTestId("view-overview").getByRole("button", { name }).click();

describe("console views", () => {
  it("onboarding walks its three steps and lands on the overview after the pull", async () => {
    const { page, errors, serverCalls } = await open(loadScenario("onboarding"));
    const view = page.getByTestId("view-onboarding");
    await view.waitFor();
    assert.equal(await view.getByPlaceholder("https://...").inputValue(), "");
    assert.equal(await view.getByRole("textbox").nth(1).inputValue(), "30m");
    assert.equal(await view.getByRole("checkbox", { name: "cursor" }).getAttribute("aria-checked"), "true");
    await shoot(page, "onboarding-step1");

    // A repository the device cannot reach stops at step 1 with the reason.
    await view.getByPlaceholder("https://...").fill("https://git.example.com/lin/wrong.git");
    await view.getByRole("checkbox", { name: "claude-code" }).click();
    await view.getByRole("button", { name: "验证并继续" }).click();
    await view.getByText("私仓认证失败（git.example.com）：git ls-remote: Authentication failed").first().waitFor();
    assert.equal(await view.locator("[aria-current=step]").innerText(), "1\n连上私仓\n私仓地址、IDE 与服务空闲时间");

    await view.getByPlaceholder("https://...").fill("https://git.example.com/lin/zub-vault.git");
    await view.getByRole("button", { name: "验证并继续" }).click();
    await view.getByText("选择 Global 资产").waitFor();
    const [save] = await serverCalls("save_global_settings").then((c) => c.slice(-1));
    assert.deepEqual(JSON.parse(save.args.payloadJson), {
      RepoURL: "https://git.example.com/lin/zub-vault.git",
      IDEs: ["cursor", "claude-code"],
      ServerIdleTimeout: "30m",
    });
    assert.equal(save.args.actionKey, "onboarding:settings");
    assert.equal(save.args.workspacePlane, "global");
    // Nothing enabled yet: the bundles tagged global are pre-ticked.
    await view.getByText("已选 2 / 4。带 global 标签的会在新机器上默认勾选。").waitFor();
    await view.getByPlaceholder("搜索资产或描述").fill("backend");
    assert.deepEqual(
      await view.getByRole("checkbox").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label") ?? "")),
      ["api-review-kit"],
    );
    await view.getByRole("checkbox", { name: "api-review-kit" }).click();
    await view.getByPlaceholder("搜索资产或描述").fill("");
    await shoot(page, "onboarding-step2");
    await view.getByRole("button", { name: "保存选择" }).click();
    await view.getByText("设备初始化完成").waitFor();
    const [requires] = await serverCalls("set_requires");
    assert.deepEqual(JSON.parse(requires.args.payloadJson), {
      Requires: { "zub-core-skills": "latest", "shell-helpers": "latest", "api-review-kit": "latest" },
    });
    await shoot(page, "onboarding-step3");

    // Pulling refreshes first: the device now reports itself initialised.
    await view.getByRole("button", { name: "拉取 Global 资产" }).click();
    await page.getByTestId("view-overview").waitFor();
    await page.getByTestId("last-pull").waitFor();
    const [pull] = await serverCalls("pull");
    assert.equal(pull.args.actionKey, "operation:pull:lab:global");
    assert.match(await page.getByTestId("last-pull").innerText(), /Global[\s\S]*完成[\s\S]*已拉取 12[\s\S]*Secrets 4/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("the overview summarises the device and leads into the other views", async () => {
    const { page, errors, calls } = await open();
    const view = page.getByTestId("view-overview");
    await view.waitFor();
    const tiles = await view.locator(".grid").first().innerText();
    assert.match(tiles, /私仓\s+已连接\s+https:\/\/git.example.com\/lin\/zub-vault.git/);
    assert.match(tiles, /受管项目\s+4\s+3 个已初始化/);
    assert.match(tiles, /异常项目\s+1\s+打开项目查看具体原因/);
    assert.match(tiles, /Global IDE\s+cursor · claude-code\s+服务空闲退出 30m/i);
    assert.match(await view.innerText(), /old-tool[\s\S]*异常/);
    await view.getByText("这次连接还没有执行更新。").waitFor();
    await shoot(page, "overview");
    const before = (await calls()).length;
    await view.getByRole("button", { name: "刷新" }).click();
    await page.waitForFunction(
      (n) => window.__zubFake.calls.slice(n).filter((c) => c.command === "invoke_method").length >= 2,
      before,
    );
    await view.getByRole("button", { name: /管理项目/ }).click();
    await page.getByTestId("view-projects").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("imports a chosen directory and two scanned projects in one queue", async () => {
    const { page, errors, serverCalls } = await open();
    await openFromOverview(page, /管理项目/);
    const view = page.getByTestId("view-projects");
    await view.getByText("共 4 个 · 已初始化 3").waitFor();
    await shoot(page, "projects-grid");
    await view.getByRole("button", { name: "列表布局" }).click();
    await shoot(page, "projects-list");

    await view.getByRole("button", { name: "导入目录" }).click();
    const browser = page.getByTestId("directory-browser");
    await browser.getByRole("button", { name: "work" }).waitFor();
    assert.equal(await browser.getByLabel("目录路径").inputValue(), "/home/lin");
    await browser.getByRole("button", { name: "work" }).dblclick();
    await browser.getByRole("button", { name: "new-service" }).waitFor();
    // Scan the range: the managed atlas-api is not offered.
    await browser.getByRole("button", { name: "扫描此范围" }).click();
    const results = page.getByTestId("scan-results");
    await results.getByText("3 个尚未接管 · 已选 0").waitFor();
    const [scan] = await serverCalls("scan_managed_projects");
    assert.deepEqual(JSON.parse(scan.args.payloadJson), { ScanRoot: "/home/lin/work", MaxDepth: 6 });
    assert.equal(scan.args.actionKey, "projects:scan:lab:/home/lin/work");

    // A single click selects, "接管此目录" registers that directory at once.
    await browser.getByRole("button", { name: "new-service" }).click();
    assert.equal(await browser.getByLabel("目录路径").inputValue(), "/home/lin/work/new-service");
    await browser.getByRole("button", { name: "接管此目录" }).click();
    await results.locator('[data-root="/home/lin/work/new-service"]').getByText("已导入").waitFor();

    await results.getByRole("checkbox", { name: "/home/lin/work/ops/deploy-kit" }).click();
    await results.getByRole("checkbox", { name: "/home/lin/work/ops/metrics-agent" }).click();
    await shoot(page, "projects-import");
    const refreshesBefore = (await serverCalls("load_device_summary")).length;
    await results.getByRole("button", { name: "导入选中的 2 个" }).click();
    const agent = results.locator('[data-root="/home/lin/work/ops/metrics-agent"]');
    await agent.getByText("目录没有写权限：/home/lin/work/ops/metrics-agent").waitFor();
    await results.locator('[data-root="/home/lin/work/ops/deploy-kit"]').getByText("已导入").waitFor();
    await page.waitForFunction(
      (n) => window.__zubFake.calls.filter((c) => c.args?.method === "load_device_summary").length > n,
      refreshesBefore,
    );
    // The failed root stays ticked; importing again registers it. Its failure
    // card stays at the window's corner until closed.
    assert.equal(await agent.getByRole("checkbox").getAttribute("aria-checked"), "true");
    await page
      .locator('[data-action-key="projects:register:lab:/home/lin/work/ops/metrics-agent"]')
      .getByRole("button", { name: "关闭" })
      .click();
    await results.getByRole("button", { name: "导入选中的 1 个" }).click();
    await agent.getByText("已导入").waitFor();
    const registered = (await serverCalls("register_managed_project")).map((c) => JSON.parse(c.args.payloadJson).Root);
    assert.deepEqual(registered, [
      "/home/lin/work/new-service",
      "/home/lin/work/ops/deploy-kit",
      "/home/lin/work/ops/metrics-agent",
      "/home/lin/work/ops/metrics-agent",
    ]);
    assert.equal((await serverCalls("load_device_summary")).length, refreshesBefore + 2, "one refresh per queue");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("at 960×600 the scan's results, below the directory browser, come into sight", async () => {
    const { page, errors } = await open();
    await page.setViewportSize(sizes[1]);
    await openFromOverview(page, /管理项目/);
    await page.getByTestId("view-projects").getByRole("button", { name: "导入目录" }).click();
    const browser = page.getByTestId("directory-browser");
    await browser.getByRole("button", { name: "work" }).waitFor();
    await browser.getByRole("button", { name: "扫描此范围" }).click();
    await waitInSight(page.getByTestId("scan-results").getByText(/个尚未接管/), "the scan's results");
    // Shot at this size only: resizing would scroll the results away again.
    await page.screenshot({ path: join(shots, "projects-scan-results-960x600.png") });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("initialises a directory bound to an existing repository project", async () => {
    const { page, errors, serverCalls } = await open();
    await openFromOverview(page, /ledger-cli/);
    const project = page.getByTestId("view-project");
    await project.getByText("初始化 ledger-cli").waitFor();
    await project.getByRole("button", { name: "检查并初始化" }).click();
    await project.getByRole("combobox").waitFor();
    assert.equal(await project.getByRole("combobox").inputValue(), "atlas-api");
    assert.equal(await project.getByLabel("新项目名").inputValue(), "ledger-cli");
    await project.getByRole("combobox").selectOption("ledger");
    await shoot(page, "binding-uninitialised");
    await project.getByRole("button", { name: "确认初始化" }).click();
    await project.getByRole("heading", { name: "ledger" }).waitFor();
    const [bind] = await serverCalls("bind_managed_project");
    assert.equal(bind.args.projectRoot, "/home/lin/work/ledger-cli");
    assert.deepEqual(JSON.parse(bind.args.payloadJson), { ProjectName: "ledger" });
    const [register] = await serverCalls("register_managed_project");
    assert.deepEqual(JSON.parse(register.args.payloadJson), { Root: "/home/lin/work/ledger-cli", Label: "" });
    await shoot(page, "project");

    assert.deepEqual(errors, []);
    await page.close();
  });

  it("binds an initialised directory to a repository project created on the spot", async () => {
    const { page, errors, serverCalls } = await open();
    await openFromOverview(page, /Beacon Web/);
    await page
      .getByTestId("view-project")
      .getByRole("button", { name: /本仓项目/ })
      .click();
    const binding = page.getByTestId("view-binding");
    await binding.getByRole("button", { name: "读取私仓项目列表" }).click();
    await binding
      .getByText("当前绑定的 “beacon” 不在私仓里，所以拉不到任何资产。选一个已有项目，或在下面就地新建它。")
      .waitFor();
    assert.equal(await binding.getByLabel("新项目名").inputValue(), "beacon-web");
    await binding.getByRole("button", { name: "在私仓新建" }).click();
    await binding.getByRole("option", { name: "beacon-web" }).waitFor({ state: "attached" });
    assert.equal(await binding.getByRole("combobox").inputValue(), "beacon-web");
    await shoot(page, "binding-created");
    const [create] = await serverCalls("create_remote_project");
    assert.deepEqual(JSON.parse(create.args.payloadJson), { Name: "beacon-web", Title: "Beacon Web" });
    assert.equal((await serverCalls("bind_managed_project")).length, 0, "nothing is bound before the button");
    await binding.getByRole("button", { name: "保存绑定" }).click();
    await page.getByTestId("view-project").getByRole("heading", { name: "Beacon Web" }).waitFor();
    const binds = await serverCalls("bind_managed_project");
    assert.deepEqual(JSON.parse(binds[0].args.payloadJson), { ProjectName: "beacon-web" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("purges a selection only after the confirmation", async () => {
    const { page, errors, serverCalls } = await open();
    await openFromOverview(page, /管理项目/);
    const view = page.getByTestId("view-projects");
    await view.getByRole("button", { name: "选择", exact: true }).click();
    await view.getByRole("checkbox", { name: "选择 Atlas API" }).click();
    await view.getByRole("checkbox", { name: "选择 old-tool" }).click();
    await view.getByTestId("selection-bar").getByText("已选 2").waitFor();
    await shoot(page, "projects-selection");
    const dialogs = [];
    const dismissed = new Promise((r) =>
      page.once("dialog", (d) => {
        dialogs.push(d.message());
        void d.dismiss().then(r);
      }),
    );
    await view.getByRole("button", { name: "移除管理" }).click();
    // The refused confirmation returns to the click's handler, which ends
    // before the page runs the next evaluation.
    await dismissed;
    assert.equal((await serverCalls("purge_managed_project")).length, 0);
    page.once("dialog", (d) => {
      dialogs.push(d.message());
      void d.accept();
    });
    const refreshes = (await serverCalls("load_device_summary")).length;
    await view.getByRole("button", { name: "移除管理" }).click();
    await view.getByTestId("selection-bar").getByText("已选 0").waitFor();
    assert.deepEqual(dialogs, [
      "将移除管理选中的 2 个项目：清理 .zub、IDE 落地与凭据配置，不删除业务源码。继续？",
      "将移除管理选中的 2 个项目：清理 .zub、IDE 落地与凭据配置，不删除业务源码。继续？",
    ]);
    const purged = (await serverCalls("purge_managed_project")).map((c) => [
      c.args.projectRoot,
      c.args.workspacePlane,
      JSON.parse(c.args.payloadJson).Root,
    ]);
    assert.deepEqual(purged, [
      ["", "global", "/home/lin/work/atlas-api"],
      ["", "global", "/home/lin/sandbox/old-tool"],
    ]);
    assert.equal((await serverCalls("load_device_summary")).length, refreshes + 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("previews and updates two workspaces, and the history grows", async () => {
    const { page, errors, serverCalls } = await open();
    await openFromOverview(page, /全部记录/);
    const view = page.getByTestId("view-sync");
    await view.getByText("4 项可更新").waitFor();
    const checks = await serverCalls("list_official_requires");
    assert.deepEqual(
      checks.map((c) => [c.args.projectRoot, c.args.workspacePlane, c.args.actionKey]),
      [
        ["", "global", "updates:list:lab:global"],
        ["/home/lin/work/atlas-api", "local", "updates:list:lab:/home/lin/work/atlas-api"],
        ["/home/lin/work/beacon-web", "local", "updates:list:lab:/home/lin/work/beacon-web"],
        ["/home/lin/sandbox/old-tool", "local", "updates:list:lab:/home/lin/sandbox/old-tool"],
      ],
    );
    await view.getByText("还没有更新记录").waitFor();
    // Leave the new design-tokens subscription of Beacon Web for later.
    await view.getByRole("checkbox", { name: "Beacon Web design-tokens" }).click();
    await view.getByRole("button", { name: "预览更新" }).click();
    assert.equal(
      await view.getByTestId("sync-preview").innerText(),
      [
        "Global（本机） · zub-core-skills: v1.4.0 → v1.5.2",
        "Atlas API · api-review-kit: v2.0.0 → v2.1.0（将移除已解决的本地覆写）",
        "Atlas API · sql-style: v1.1.0 → v1.2.0",
      ].join("\n"),
    );
    await shoot(page, "sync-preview");
    await view.getByRole("button", { name: "确认更新 3 项" }).click();
    await view.getByText("Atlas API：更新完成").waitFor();
    await view.getByText("Global（本机）：更新完成").waitFor();
    const updates = await serverCalls("update_official");
    assert.deepEqual(
      updates.map((c) => [c.args.projectRoot, c.args.workspacePlane, c.args.actionKey, JSON.parse(c.args.payloadJson)]),
      [
        ["", "global", "updates:apply:lab:0", { Projects: ["zub-core-skills"] }],
        ["/home/lin/work/atlas-api", "local", "updates:apply:lab:1", { Projects: ["api-review-kit", "sql-style"] }],
      ],
    );
    const history = view.getByTestId("pull-history-row");
    await view.getByText("最近 2 条").waitFor();
    assert.match(await history.nth(0).innerText(), /Atlas API 更新[\s\S]*需要处理[\s\S]*已拉取 2 · Secrets 1 · 失败 0/);
    assert.match(await history.nth(1).innerText(), /Global（本机） 更新[\s\S]*完成/);
    // The check ran again: the updated ones are current now.
    await view.getByText("1 项可更新").waitFor();
    await shoot(page, "sync-updated");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("at 960×600 an update that one workspace refused warns, its preview and results in sight", async () => {
    const { page, errors } = await open();
    await page.setViewportSize(sizes[1]);
    await page.getByRole("navigation", { name: "控制台导航" }).getByRole("button", { name: "更新" }).click();
    const view = page.getByTestId("view-sync");
    await view.getByText("4 项可更新").waitFor();
    await view.getByRole("button", { name: "预览更新" }).click();
    await waitInSight(view.getByTestId("sync-preview"), "the preview");
    await view.getByRole("button", { name: "确认更新 4 项" }).click();
    await waitInSight(view.getByTestId("sync-results"), "the results");
    assert.deepEqual(await view.getByTestId("sync-results").locator("> *").allInnerTexts(), [
      "Global（本机）：更新完成",
      "Atlas API：更新完成",
      "Beacon Web：工作区正忙，稍后再试",
    ]);
    const card = view.locator('[data-action-key="updates:apply:lab"]');
    assert.equal(await card.getAttribute("data-status"), "warning");
    assert.match(await card.innerText(), /3 个工作区中有 1 个更新失败：Beacon Web/);
    await shoot(page, "sync-partly-failed");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("deletes one partition after a wrong, then the right, confirmation", async () => {
    const { page, errors, serverCalls } = await open();
    await page.getByRole("navigation", { name: "控制台导航" }).getByRole("button", { name: "删除" }).click();
    const view = page.getByTestId("view-delete");
    assert.deepEqual(await view.getByRole("combobox", { name: "删除范围" }).locator("option").allInnerTexts(), [
      "Global（本机）",
      "Atlas API",
      "Beacon Web",
      "old-tool",
    ]);
    await view.getByRole("button", { name: "列出库存" }).click();
    await view.getByText("远端（改 Bitwarden 与私仓）").waitFor();
    assert.equal(await view.getByText("registry 索引").count(), 0, "read-only candidates are not offered");
    await view.getByRole("checkbox", { name: "~/.claude/skills/old-helper" }).click();
    await view.getByText("已锁定，先清空另一个分区").waitFor();
    assert.equal(await view.getByRole("checkbox", { name: "OPENAI_API_KEY" }).isDisabled(), true);
    const confirm = view.getByRole("textbox", { name: "删除确认" });
    const button = view.getByRole("button", { name: "删除选中项" });
    await confirm.fill("delete");
    assert.equal(await button.isDisabled(), true);
    await shoot(page, "delete-selection");
    await confirm.fill("删除");
    await button.click();
    const result = view.getByTestId("delete-result");
    await result.getByText("只清了本机，远端未改动。").waitFor();
    const [del] = await serverCalls("delete");
    assert.equal(del.args.actionKey, "operation:delete:lab:global");
    assert.deepEqual(JSON.parse(del.args.payloadJson), {
      Items: [{ Label: "~/.claude/skills/old-helper", Kind: "zub", Partition: "local", Unmanaged: true }],
      Confirmed: true,
      Mode: "local",
    });
    assert.match(await result.innerText(), /残留（需要手工处理）[\s\S]*被其他进程占用/i);
    await shoot(page, "delete-result");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
