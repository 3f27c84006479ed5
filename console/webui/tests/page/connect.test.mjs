// The main road in Chromium with a scripted bridge: adding, probing, deploying,
// connecting and signing in to devices, the console's sidebar and the Global
// subscriptions, with the layout checked at both supported window sizes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { baseScenario, canTakeClick, connection, openPage, pageSuite, savedDevices, startUpEnded } from "./harness.mjs";
import { checkLayout, shotsDir } from "./layout.mjs";

const suite = pageSuite();

const ok = (value) => ({ value: { result_json: JSON.stringify(value), error: "" } });
const summary = { Initialized: true, RepoConnected: true, Platform: "linux/amd64", Projects: [], RepoURL: "" };

// invoke_method answered by method name.
function methods(extra = {}) {
  return {
    by: "method",
    cases: {
      load_device_summary: ok(summary),
      load_global_settings: ok({}),
      ...extra,
    },
  };
}

const commandsOf = async (calls) => (await calls()).map((c) => c.command);
const argsOf = async (calls, command) => (await calls()).filter((c) => c.command === command).map((c) => c.args);

describe("connect and sign in", () => {
  it("first launch: add a remote device, connect, sign in with a one-time code, reach the console", async () => {
    const stored = connection("r1", { label: "构建机", port: 50051, tls: true, tls_server_name: "zub.test" });
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        save_connection: { values: [{ ...stored }, { ...stored, auth_email: "me@example.com" }], value: stored },
        discover_connections: { values: [[], [stored]], value: [stored] },
        connect_target: { value: { version: "2.4.0", instance_id: "instance-0042", unlocked: false } },
        authenticate: {
          values: [{ unlocked: false, need_2fa: true, error: "" }],
          value: { unlocked: true, need_2fa: false, error: "" },
        },
        invoke_method: methods(),
      }),
    );
    const screen = page.getByTestId("screen-connect");
    await screen.getByText("还没有保存的设备").waitFor();
    await startUpEnded(page);
    // The form opens with its first field focused.
    assert.equal(await page.evaluate(() => document.activeElement?.closest("label")?.innerText), "名称");
    await checkLayout(page, "connect-empty");

    const form = page.getByTestId("connection-form");
    await form.getByLabel("名称").fill("构建机");
    await form.getByLabel("连接方式").selectOption("remote");
    await form.getByLabel("gRPC Host").fill("127.0.0.1");
    await form.getByLabel("端口").fill("50051");
    await form.getByRole("checkbox", { name: "启用 TLS（远程直连必须开启）" }).click();
    await form.getByLabel("证书服务器名（可选）").fill("zub.test");
    await checkLayout(page, "connect-remote-form");
    await canTakeClick(form.getByRole("button", { name: "保存并连接", exact: true }));
    await form.getByLabel("Bitwarden 邮箱（可选）").press("Enter");

    await page.getByTestId("screen-unlock").waitFor();
    const [saved] = await argsOf(calls, "save_connection");
    assert.deepEqual(saved, {
      conn: connection("", { label: "构建机", port: 50051, tls: true, tls_server_name: "zub.test", kind: "remote" }),
    });
    assert.deepEqual((await argsOf(calls, "connect_target"))[0], {
      kind: "remote",
      host: "127.0.0.1",
      port: 50051,
      sshHost: "",
      sshUser: "",
      tls: true,
      tlsServerName: "zub.test",
    });
    const unlock = page.getByTestId("screen-unlock");
    assert.match(await unlock.innerText(), /解锁 构建机[\s\S]*实例 …e-0042 已锁定。/);
    assert.equal(await page.getByRole("navigation", { name: "位置" }).innerText(), "构建机\n解锁");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "username");
    await checkLayout(page, "unlock");

    await unlock.getByLabel("Bitwarden 邮箱").fill("me@example.com");
    await unlock.getByLabel("主密码", { exact: true }).fill("correct horse");
    await canTakeClick(unlock.getByRole("button", { name: "解锁", exact: true }));
    await unlock.getByLabel("主密码", { exact: true }).press("Enter");
    const code = unlock.getByLabel("两步验证码");
    await code.waitFor();
    assert.equal(
      await unlock.getByLabel("主密码", { exact: true }).inputValue(),
      "correct horse",
      "the form stays filled",
    );
    await checkLayout(page, "unlock-code");
    await code.fill("123456");
    await unlock.getByRole("button", { name: "解锁", exact: true }).click();

    await page.getByTestId("view-overview").waitFor();
    const auths = await argsOf(calls, "authenticate");
    assert.deepEqual(auths, [
      { email: "me@example.com", password: "correct horse", totp: "", rememberDevice: true, retainPassword: false },
      {
        email: "me@example.com",
        password: "correct horse",
        totp: "123456",
        rememberDevice: true,
        retainPassword: false,
      },
    ]);
    const names = await commandsOf(calls);
    const afterCode = names.slice(names.lastIndexOf("authenticate"));
    assert.deepEqual(afterCode, [
      "authenticate",
      "save_connection",
      "invoke_method",
      "invoke_method",
      "discover_connections",
      ...afterCode.slice(5),
    ]);
    const sidebar = page.getByTestId("console-sidebar");
    assert.match(await sidebar.innerText(), /构建机[\s\S]*https:\/\/127\.0\.0\.1:50051/);
    assert.match(await sidebar.innerText(), /zub-server\s*2\.4\.0/);
    await checkLayout(page, "console-overview");

    // Disconnect always answers: back to the connect screen with the device listed.
    await sidebar.getByRole("button", { name: "断开连接" }).click();
    await page.getByTestId("screen-connect").waitFor();
    await page.getByTestId("device-list").getByText("构建机").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("an SSH target is probed, deployed with progress, saved and connected", async () => {
    const stored = connection("s1", { label: "devbox", kind: "ssh", ssh_host: "dev@devbox" });
    const probe = {
      Reachable: true,
      Supported: true,
      ListenReady: false,
      ZubInstalled: false,
      OS: "linux",
      Arch: "amd64",
    };
    const verify = { ...probe, ListenReady: true, ZubInstalled: true, ZubVersion: "2.4.0" };
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        probe_remote_host: ok(probe),
        provision_remote_host: { held: true },
        save_connection: { value: stored },
        discover_connections: { values: [[]], value: [stored] },
        connect_target: { value: { version: "2.4.0", instance_id: "i-ssh", unlocked: true } },
        invoke_method: methods(),
      }),
    );
    const form = page.getByTestId("connection-form");
    await startUpEnded(page);
    await form.getByLabel("名称").fill("devbox");
    const probeButton = form.getByRole("button", { name: "检测设备" });
    assert.equal(await probeButton.isDisabled(), true, "no target, no probe");
    await form.getByLabel("SSH 主机").fill(" dev@devbox ");
    await probeButton.click();

    await form.getByText("目标机满足条件，但尚未安装 Zub。首次部署会在远端执行安装脚本。").waitFor();
    assert.deepEqual(await argsOf(calls, "probe_remote_host"), [{ sshTarget: "dev@devbox" }]);
    const deploy = form.getByRole("button", { name: "一键部署并连接" });
    const confirm = form.getByLabel("键入 dev@devbox 以确认首次部署");
    await confirm.fill("dev@devbo");
    assert.equal(await deploy.isDisabled(), true);
    await confirm.fill("dev@devbox");
    await canTakeClick(deploy);
    await checkLayout(page, "connect-ssh-deploy");
    await deploy.click();

    await page.waitForFunction(() => window.__zubFake.heldCount("provision_remote_host") === 1);
    assert.deepEqual(await argsOf(calls, "provision_remote_host"), [
      { alias: "devbox", sshTarget: "dev@devbox", confirm: "dev@devbox", actionKey: "operation:provision:dev@devbox" },
    ]);
    await page.evaluate(() =>
      window.__zubFake.emit("operation-event", {
        actionKey: "operation:provision:dev@devbox",
        operationId: "p1",
        message: "正在安装 zub-server",
        progress: { phase: "install", current: 2, total: 5 },
      }),
    );
    const card = page.locator('[data-action-key="operation:provision:dev@devbox"]');
    await card.getByText("正在安装 zub-server").waitFor();
    assert.equal(await card.locator(".bg-accent").getAttribute("style"), "width: 40%;");
    await checkLayout(page, "connect-ssh-deploying");
    await page.evaluate((v) => window.__zubFake.release("provision_remote_host", v), ok({ Verify: verify }));

    await page.getByTestId("view-overview").waitFor();
    const names = await commandsOf(calls);
    const from = names.indexOf("provision_remote_host");
    assert.deepEqual(names.slice(from, from + 4), [
      "provision_remote_host",
      "save_connection",
      "discover_connections",
      "connect_target",
    ]);
    assert.deepEqual((await argsOf(calls, "save_connection"))[0].conn.ssh_host, " dev@devbox ");
    assert.equal((await argsOf(calls, "connect_target"))[0].kind, "ssh");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("a saved password is filled in and signs in once; a later lock shows the unlock screen instead of a loop", async () => {
    const A = connection("A", { label: "家里", password_saved: true, auth_email: "me@example.com" });
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        ...savedDevices(A),
        connect_target: { value: { version: "2", instance_id: "i-home", unlocked: false } },
        load_saved_password: { value: "from-keychain" },
        authenticate: { value: { unlocked: true, need_2fa: false, error: "" } },
        save_connection: { value: A },
        invoke_method: methods(),
        get_active_operation: { value: { active: false } },
      }),
    );
    await page.getByTestId("view-overview").waitFor();
    assert.deepEqual(await argsOf(calls, "load_saved_password"), [{ id: "A" }]);
    assert.deepEqual(await argsOf(calls, "authenticate"), [
      { email: "me@example.com", password: "from-keychain", totp: "", rememberDevice: true, retainPassword: true },
    ]);
    // A watched operation that keeps failing as locked.
    await page.evaluate(() => {
      window.__zubFake.set("get_active_operation", { value: { active: true, operationId: "op-1", operation: "pull" } });
      window.__zubFake.set("watch_operation", { error: "会话已锁定，请重新解锁" });
    });
    const unlock = page.getByTestId("screen-unlock");
    await unlock.getByText("会话已锁定，请重新解锁").waitFor();
    await page.waitForTimeout(2000);
    assert.equal((await argsOf(calls, "authenticate")).length, 1, "no second sign-in by itself");
    assert.equal((await argsOf(calls, "load_saved_password")).length, 1);
    assert.equal(await page.getByTestId("screen-unlock").count(), 1);
    await checkLayout(page, "unlock-after-lock");
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("device management", () => {
  it("delete removes a row at once; restart and reconnect from a server-too-old card", async () => {
    const A = connection("A", { label: "甲" });
    const B = connection("B", { label: "乙", kind: "ssh", ssh_host: "b-host" });
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        list_connections: { value: [A, B] },
        discover_connections: { values: [[A, B], [A]], value: [A] },
        delete_connection: { value: null },
        connect_target: { value: { version: "1", instance_id: "i-a", unlocked: true } },
        stop_service: { value: null },
        invoke_method: methods({
          list_subscription_candidates: { value: { error: '未知服务方法: "list_subscription_candidates"' } },
        }),
        get_active_operation: { value: { active: false } },
      }),
    );
    const list = page.getByTestId("device-list");
    await list.getByText("乙").waitFor();
    assert.match(await list.innerText(), /b-host → 127\.0\.0\.1:47653/);
    await checkLayout(page, "connect-two-devices");
    await list.locator('[data-device-id="B"]').getByRole("button", { name: "删除" }).click();
    await list.getByText("乙").waitFor({ state: "detached" });
    assert.deepEqual(await argsOf(calls, "delete_connection"), [{ id: "B" }]);

    await list.locator('[data-device-id="A"]').getByRole("button", { name: "连接" }).click();
    await page.getByTestId("view-overview").waitFor();
    await page.getByTestId("console-sidebar").getByRole("button", { name: "Global 资产" }).click();
    const failed = page.locator('[data-testid="action-toasts"] [data-action-key="requires:load:A:global"]');
    await failed.getByText(/版本较旧/).waitFor();
    await failed.getByRole("button", { name: "重启服务并重连" }).click();
    await page.waitForFunction(() => window.__zubFake.calls.filter((c) => c.command === "connect_target").length === 2);
    const names = await commandsOf(calls);
    const stop = names.indexOf("stop_service");
    assert.ok(stop > 0 && names.indexOf("connect_target", stop) > stop, "stop, then reconnect");
    await page.locator('[data-action-key="session:restart:A"]').getByText("服务已重启").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("mends", () => {
  it("every toast stays reachable at 960×600 and disconnect ends the watches that fill it", async () => {
    const A = connection("A", { label: "甲", password_saved: true });
    const projects = Array.from({ length: 10 }, (_, i) => ({ Root: `/srv/p${i}`, Name: `p${i}` }));
    const { page, errors } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        ...savedDevices(A),
        connect_target: { value: { version: "1", instance_id: "i-a", unlocked: true } },
        invoke_method: methods({ load_device_summary: ok({ ...summary, Projects: projects }) }),
        get_active_operation: { value: { active: true, operationId: "op", operation: "pull" } },
        watch_operation: { pending: true },
        disconnect: { value: null },
      }),
    );
    await page.setViewportSize({ width: 960, height: 600 });
    const cards = page.locator('[data-testid="action-toasts"] [data-action-key^="observe:A:"]');
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="action-toasts"] [data-action-key^="observe:A:"]').length === 11,
    );
    const stack = page.getByTestId("action-toasts");
    const box = await stack.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 600, "the stack fits the window");
    for (let i = 0; i < (await cards.count()); i++) {
      const card = cards.nth(i);
      await card.evaluate((el) => el.scrollIntoView({ block: "nearest" }));
      const r = await card.boundingBox();
      assert.ok(r.y >= 0 && r.y + r.height <= 600, `card ${i} can be brought into the window`);
    }
    await page.screenshot({ path: `${shotsDir}/toasts-960x600.png` });

    // The watches hold nothing: disconnect runs at once and ends them.
    await page.getByTestId("console-sidebar").getByRole("button", { name: "断开连接" }).click();
    await page.getByTestId("screen-connect").waitFor();
    // The watches end as the console screen goes, after the connect screen
    // shows: wait for their cards to leave.
    await cards.first().waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("keyboard focus shows a ring, a mouse click none", async () => {
    const A = connection("A", { label: "甲" });
    const B = connection("B", { label: "乙" });
    const { page, errors } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        ...savedDevices(A, B),
      }),
    );
    const list = page.getByTestId("device-list");
    await list.getByText("乙").waitFor();
    const outline = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        const ring = s.outlineStyle === "none" ? "none" : `${s.outlineStyle} ${s.outlineWidth}`;
        return `${document.activeElement.getAttribute("aria-label")}: ${ring}`;
      });
    await list.locator('[data-device-id="A"]').getByRole("button", { name: "编辑" }).click();
    await page.getByTestId("connection-form").getByText("编辑设备").waitFor();
    await list.locator('[data-device-id="A"]').getByRole("button", { name: "编辑" }).click();
    assert.equal(await outline(), "编辑: none");
    await page.keyboard.press("Tab");
    assert.equal(await outline(), "删除: solid 2px");
    await page.screenshot({ path: `${shotsDir}/focus-ring-1280x840.png` });

    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("an unreadable device list", () => {
  it("says so in its card, fits both sizes and shows keyboard focus on its button", async () => {
    const path = "/home/me/.config/zub-console/connections.json";
    const reason = "duplicate field `id` at line 1 column 15";
    const { page, errors } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        list_connections: { error: `解析设备连接文件 ${JSON.stringify(path)} 失败: ${reason}` },
      }),
    );
    const card = page.getByTestId("device-list-unreadable");
    await card.getByText(path).waitFor();
    await startUpEnded(page);
    assert.equal(await page.getByTestId("device-list").getByText("还没有保存的设备").count(), 0);
    // Keyboard focus reaches the card's button and shows its ring.
    const reload = card.getByRole("button", { name: "重新读取" });
    for (let i = 0; i < 40 && !(await reload.evaluate((el) => el === document.activeElement)); i++) {
      await page.keyboard.press("Tab");
    }
    assert.equal(
      await reload.evaluate((el) => {
        const s = getComputedStyle(el);
        return el === document.activeElement ? `${s.outlineStyle} ${s.outlineWidth}` : "not focused";
      }),
      "solid 2px",
    );
    await checkLayout(page, "connect-unreadable-devices-focus");
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("Global assets", () => {
  it("subscriptions are ticked, pinned and saved; a pull shows progress and a reload meanwhile is refused with a card", async () => {
    const A = connection("A", { label: "甲", password_saved: true });
    const bundles = [
      {
        Name: "fmt",
        Source: "official",
        Pin: "v1.2.0",
        Installed: "v1.2.0",
        Available: "v1.3.0",
        UpdateAvailable: true,
        Tags: ["global"],
        Description: "代码格式化",
        OriginRepo: "https://git.example/team/fmt.git",
        Members: [{ Type: "skill", Name: "format" }],
      },
      { Name: "lint", Source: "official", Available: "v2.0.0", Description: "静态检查" },
      { Name: "keys", Pin: "vault", SecretsOnly: true, Members: [{ Type: "secret", Name: "api-key" }] },
      {
        Name: "notes",
        Enabled: true,
        Description: "随依赖安装",
        Members: Array.from({ length: 8 }, (_, i) => ({ Type: "doc", Name: `n${i}` })),
      },
    ];
    const after = bundles.map((b) =>
      b.Name === "lint" ? { ...b, Pin: "v2.0.0" } : b.Name === "fmt" ? { ...b, Pin: "latest" } : b,
    );
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        ...savedDevices(A),
        connect_target: { value: { version: "1", instance_id: "i-a", unlocked: true } },
        invoke_method: methods({
          load_device_summary: ok({ ...summary, RepoURL: "https://git.example/me/assets.git" }),
          list_subscription_candidates: {
            values: [{ result_json: JSON.stringify({ Bundles: bundles }) }],
            value: { result_json: JSON.stringify({ Bundles: after }) },
          },
          set_requires: ok({ Rejected: [] }),
        }),
        get_active_operation: { value: { active: false } },
        run_operation: { held: true },
      }),
    );
    await page.getByTestId("view-overview").waitFor();
    await page.getByTestId("console-sidebar").getByRole("button", { name: "Global 资产" }).click();
    const view = page.getByTestId("view-global");
    await view.getByRole("checkbox", { name: "fmt" }).waitFor();
    assert.equal(await page.getByRole("navigation", { name: "位置" }).innerText(), "甲\nGlobal 资产");
    await checkLayout(page, "global-assets");

    await view.getByRole("button", { name: "固定在 v1.2.0" }).click();
    await view.locator('label[data-item="lint"]').click();
    await view.locator('label[data-item="lint"]').getByRole("button", { name: "跟随最新" }).click();
    assert.match(await view.getByTestId("subscription-pending").innerText(), /\+1\s*~1\s*lint、fmt/);
    await checkLayout(page, "global-assets-dirty");
    await view.getByRole("button", { name: "保存订阅" }).click();
    await view.getByText("与设备上的记录一致").waitFor();
    const saved = (await calls()).find((c) => c.command === "invoke_method" && c.args.method === "set_requires");
    assert.deepEqual(JSON.parse(saved.args.payloadJson), {
      Requires: { fmt: "latest", keys: "vault", lint: "v2.0.0" },
    });
    assert.equal(saved.args.actionKey, "requires:save:A:global");

    await view.getByRole("button", { name: "拉取" }).click();
    await page.waitForFunction(() => window.__zubFake.heldCount("run_operation") === 1);
    await page.evaluate(() =>
      window.__zubFake.emit("operation-event", {
        actionKey: "operation:pull:A:global",
        operationId: "o1",
        message: "正在安装 fmt",
        progress: { phase: "install", current: 1, total: 4 },
      }),
    );
    await view.getByText("正在安装 fmt").first().waitFor();
    assert.equal(await view.getByRole("button", { name: "拉取中…" }).isDisabled(), true);
    await view.getByRole("button", { name: "重新加载" }).click();
    await page
      .locator('[data-action-key="refused:requires:load:A:global"]')
      .getByText("需等待“正在拉取 Global 资产”完成")
      .waitFor();
    await checkLayout(page, "global-assets-pulling");
    await page.evaluate(() => window.__zubFake.release("run_operation", { value: { result_json: "{}" } }));
    await view.getByText("Global 资产拉取完成").first().waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
