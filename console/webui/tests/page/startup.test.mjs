// Start-up flows of the built page in Chromium with a scripted bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { baseScenario, connection, openPage, pageSuite, savedDevices } from "./harness.mjs";

const suite = pageSuite();

const device = {
  Initialized: true,
  RepoConnected: false,
  Platform: "linux/amd64",
  Projects: [{ Root: "/srv/p1", Name: "p1" }],
};

function methods(summary = device) {
  return {
    values: [
      { result_json: JSON.stringify(summary), error: "" },
      { result_json: JSON.stringify({ RepoURL: "" }), error: "" },
    ],
    value: { result_json: "{}", error: "" },
  };
}

describe("page start-up", () => {
  it("with no connections runs the start-up order and shows the connect screen", async (t) => {
    const { page, errors, calls } = await openPage(suite.browser, suite.url, baseScenario());
    await page.getByTestId("screen-connect").waitFor();
    await page.waitForFunction(() => window.__zubFake.calls.some((c) => c.command === "discover_connections"));
    const seen = await calls();
    const names = seen.map((c) => c.command);
    assert.deepEqual(names.slice(0, 3), ["check_console_update", "list_connections", "take_open_intent"]);
    assert.deepEqual(seen[0].args, { force: false });
    assert.ok(names.includes("discover_connections"));
    assert.ok(!names.includes("connect_target"));
    assert.ok(!names.includes("get_active_operation"), "the observer waits for a connected device");
    assert.equal(await page.evaluate(() => window.__zubFake.listening("open-intent")), 1);
    assert.equal(await page.evaluate(() => window.__zubFake.listening("operation-event")), 1);
    assert.equal(await page.getByRole("navigation", { name: "位置" }).innerText(), "Zub Console\n设备");
    const rendered = await page.evaluate(() => performance.getEntriesByName("zub:first-render")[0]?.startTime);
    assert.equal(typeof rendered, "number");
    t.diagnostic(`navigation to first render: ${Math.round(rendered)} ms`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("an unlock-local intent at launch connects the local record and forces the unlock screen", async () => {
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        take_open_intent: { values: ["unlock-local"], value: null },
        connect_target: { value: { version: "1.13.99", instance_id: "instance-42", unlocked: true } },
        invoke_method: methods(),
      }),
    );
    await page.getByTestId("screen-unlock").waitFor();
    assert.match(await page.getByTestId("screen-unlock").innerText(), /解锁 本机/);
    const seen = await calls();
    const connect = seen.find((c) => c.command === "connect_target");
    assert.deepEqual(connect.args, {
      kind: "local",
      host: "127.0.0.1",
      port: 47653,
      sshHost: "",
      sshUser: "",
      tls: false,
      tlsServerName: "",
    });
    const takeAt = seen.findIndex((c) => c.command === "take_open_intent");
    const listAfter = seen.findIndex((c, i) => i > takeAt && c.command === "list_connections");
    assert.ok(listAfter > takeAt, "the drain lists the connections before it connects");
    assert.equal(await page.evaluate(() => localStorage.getItem("zub:last-connection-id")), "local");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("a second launch's open-intent event is drained and connects", async () => {
    const { page, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({ connect_target: { value: { version: "1", instance_id: "i", unlocked: false } } }),
    );
    await page.getByTestId("screen-connect").waitFor();
    await page.evaluate(() => {
      window.__zubFake.set("take_open_intent", { values: ["unlock-local"], value: null });
      window.__zubFake.emit("open-intent", null);
    });
    await page.getByTestId("screen-unlock").waitFor();
    assert.ok((await calls()).some((c) => c.command === "connect_target"));
    await page.close();
  });

  it("connects the last used device and observes its workspaces every 1.5 s", async () => {
    const A = connection("A", { password_saved: true });
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        ...savedDevices(A),
        connect_target: { value: { version: "1", instance_id: "abcdefghijkl", unlocked: true } },
        invoke_method: methods(),
        get_active_operation: { value: { active: false } },
      }),
    );
    await page.getByTestId("view-overview").waitFor();
    assert.match(await page.getByTestId("topbar-slot").innerText(), /私仓未连接[\s\S]*linux\/amd64[\s\S]*实例 …ghijkl/);
    await page.waitForFunction(
      () => window.__zubFake.calls.filter((c) => c.command === "get_active_operation").length >= 4,
      null,
      { timeout: 5000 },
    );
    const lookups = (await calls()).filter((c) => c.command === "get_active_operation");
    assert.deepEqual(
      lookups.slice(0, 4).map((c) => c.args.projectRoot),
      ["", "/srv/p1", "", "/srv/p1"],
    );
    const gap = lookups[2].t - lookups[0].t;
    assert.ok(gap >= 1400, `passes ${gap} ms apart`);

    // An operation started elsewhere: the observer attaches and shows its progress.
    await page.evaluate(() => {
      window.__zubFake.set("get_active_operation", {
        value: { active: true, operationId: "op-7", operation: "pull" },
      });
      window.__zubFake.set("watch_operation", { pending: true });
    });
    await page.waitForFunction(() => window.__zubFake.calls.some((c) => c.command === "watch_operation"));
    const watch = (await calls()).find((c) => c.command === "watch_operation");
    assert.deepEqual(watch.args, {
      projectRoot: "",
      operationId: "op-7",
      actionKey: "observe:A:global",
      operation: "pull",
    });
    await page.evaluate(() =>
      window.__zubFake.emit("operation-event", {
        actionKey: "observe:A:global",
        operationId: "op-7",
        message: "<b>正在同步</b>",
        progress: { phase: "sync", current: 1, total: 4 },
      }),
    );
    const toast = page.locator('[data-action-key="observe:A:global"]');
    await toast.getByText("<b>正在同步</b>").waitFor();
    assert.equal(await toast.locator("b").count(), 0, "server text is not markup");
    assert.match(await toast.innerText(), /旁观 pull/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("a failed first update check leaves the page usable", async () => {
    const { page, errors } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({ check_console_update: { error: "Console 更新组件不存在：/x" } }),
    );
    await page.getByText("自动检查失败：Console 更新组件不存在：/x").waitFor();
    await page.getByTestId("screen-connect").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
