// The console-update panel of the built page in Chromium with a scripted bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { baseScenario, canTakeClick, envelope, openPage, pageSuite } from "./harness.mjs";

const suite = pageSuite();

const offer = {
  ...envelope,
  result: {
    updateAvailable: {
      planId: "plan-1",
      version: "1.14.0",
      code: "1014000",
      releaseNotesMarkdown: "修复\n改进",
      applyDisposition: "APPLY_DISPOSITION_INTERNAL",
      artifacts: [{ name: "zub.zip", size: "10", sha256: "AAAA" }],
    },
  },
};

describe("console-update panel", () => {
  it("shows an offered version with its notes and installs through the command", async () => {
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({ check_console_update: { value: offer }, install_console_update: { value: offer } }),
    );
    const panel = page.getByTestId("console-update-panel");
    await panel.getByText("可更新至 1.14.0").waitFor();
    assert.equal(await panel.getByTestId("console-update-notes").innerText(), "修复\n改进");
    await panel.getByRole("button", { name: "下载安装包" }).click();
    await page.waitForFunction(() => window.__zubFake.calls.some((c) => c.command === "install_console_update"));
    assert.deepEqual(errors, []);
    assert.ok((await calls()).some((c) => c.command === "install_console_update"));
    await page.close();
  });

  it("a channel change saves the channel, then checks with force", async () => {
    const onDev = { ...envelope, channel: "dev", result: { upToDate: { sequence: "9" } } };
    const { page, errors, calls } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({
        check_console_update: { values: [offer], value: onDev },
        set_console_update_channel: { value: { updateChannel: "dev", allowedChannels: ["stable", "dev"] } },
      }),
    );
    const panel = page.getByTestId("console-update-panel");
    await panel.getByText("可更新至 1.14.0").waitFor();
    await panel.getByLabel("更新渠道").selectOption("dev");
    await panel.getByText("已是最新版本").waitFor();
    const seen = (await calls()).filter((c) => c.command !== "list_connections" && c.command !== "take_open_intent");
    const names = seen.map((c) => c.command);
    const set = names.indexOf("set_console_update_channel");
    assert.ok(set >= 0);
    assert.deepEqual(seen[set].args, { channel: "dev" });
    assert.equal(names[set + 1], "check_console_update");
    assert.deepEqual(seen[set + 1].args, { force: true });
    assert.equal(await panel.getByLabel("更新渠道").inputValue(), "dev");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("a refused channel shows the console's message and keeps the panel usable", async () => {
    const refusal = '无效更新渠道 "dev"（允许: stable）';
    const { page, errors } = await openPage(
      suite.browser,
      suite.url,
      baseScenario({ set_console_update_channel: { error: refusal } }),
    );
    const panel = page.getByTestId("console-update-panel");
    await panel.getByText("已是最新版本").waitFor();
    await panel.getByLabel("更新渠道").selectOption("dev");
    await panel.getByText(`自动检查失败：${refusal}`).waitFor();
    await canTakeClick(panel.getByRole("button", { name: "检查更新" }));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
