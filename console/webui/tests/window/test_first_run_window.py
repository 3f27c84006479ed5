"""A first run as `scripts/run` gives it: the console in a private Zub home
with no saved device and no server script, so "本机" starts the stand-in
runtime suite's zub-server bare and it answers its built-in demo workspace.
Sign in with any password, see the overview list the demo projects, update
the subscriptions of every workspace (one of them is busy), then meet the
one-time code on a device that asks for it. Screenshots of the overview, the
partly failed update and the code card at the window's full and minimum size
go to the build tree (ZUB_WINDOW_SHOTS).

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

import page_window  # noqa: E402

DEMO_PROJECTS = ("Atlas API", "Beacon Web", "ledger-cli", "old-tool")


def reply(message):
    return {"messages": [{"json": message}]}


# A device whose sign-in asks for the one-time code.
TWO_FACTOR = {"calls": {"Authenticate": [reply({"need_2fa": True})]}}


class FirstRunWindowTest(page_window.PageWindowTest):
    shot_prefix = "first-run"

    def wait_toasts_closed(self, driver):
        """Waits until the cards of succeeded actions have closed by themselves."""
        wait_for(lambda: not driver.execute(
            "return !!document.querySelector('[data-testid=action-toasts] [data-status=succeeded]')"),
            what="the succeeded cards to close")

    def test_local_demo_then_a_device_that_wants_its_code(self):
        # As scripts/run leaves it: nothing tells the stand-in server what to answer.
        self.env.vars.pop("ZUB_FAKE_SERVER_SCRIPT", None)
        self.env.vars.pop("ZUB_FAKE_SERVER_RECORD", None)
        driver = self.open_page()
        self.wait_screen(driver, "screen-connect", "the connect screen")
        # The form is filled only once the start-up's device list has ended:
        # its answer would otherwise reset what was typed.
        self.wait_start_up(driver)

        self.set_field(driver, "名称", "本机")
        self.set_field(driver, "连接方式", "local")
        self.click_button(driver, "保存并连接")
        self.wait_screen(driver, "screen-unlock", "the unlock screen")
        self.wait_text(driver, "[data-testid=screen-unlock]", "解锁 本机", "the unlock screen of 本机")
        self.set_field(driver, "Bitwarden 邮箱", "newcomer@example.com")
        self.set_field(driver, "主密码", "anything at all")
        self.click_button(driver, "解锁", within="[data-testid=screen-unlock]")

        self.wait_screen(driver, "view-overview", "the overview")
        self.wait_text(driver, "[data-testid=view-overview]", "Atlas API", "the demo projects")
        overview = self.text(driver, "[data-testid=view-overview]")
        for part in ("https://git.example.com/lin/zub-vault.git", *DEMO_PROJECTS):
            self.assertIn(part, overview)
        self.assertNotIn("未知服务方法", self.text(driver, "body"))
        # The sign-in's cards close by themselves; the overview is shot without them.
        self.wait_toasts_closed(driver)
        self.shoot(driver, "overview")

        # Every view of the sidebar answers from the demo.
        for nav, testid, button, text in (("项目", "view-projects", None, "共 4 个 · 已初始化 3"),
                                          ("Global 资产", "view-global", None, "zub-core-skills"),
                                          ("删除", "view-delete", "列出库存", "~/.claude/skills/old-helper"),
                                          ("设置", "view-settings", None, "与设备上的配置一致")):
            self.click_button(driver, nav, within="nav[aria-label=控制台导航]")
            self.wait_screen(driver, testid, f"the {nav} view")
            if button:
                self.click_button(driver, button, within=f"[data-testid={testid}]")
            self.wait_text(driver, f"[data-testid={testid}]", text, f"the {nav} view's data")
        # The settings agree with the top bar: the repository is connected.
        device = self.text(driver, "[data-testid=settings-device]")
        self.assertIn("已连接", device)
        self.assertIn("https://git.example.com/lin/zub-vault.git", device)
        self.assertNotIn("私仓尚未连接", device)
        self.assertIn("私仓已连接", self.text(driver, "body"))
        driver.execute("document.querySelector('[data-testid=settings-device]').scrollIntoView()")
        self.shoot(driver, "settings")

        # An update of every workspace's subscriptions, one of which is busy.
        self.click_button(driver, "更新", within="nav[aria-label=控制台导航]")
        self.wait_text(driver, "[data-testid=view-sync]", "4 项可更新", "the sync view")
        self.click_button(driver, "预览更新", within="[data-testid=view-sync]")
        self.click_button(driver, "确认更新", within="[data-testid=view-sync]")
        self.wait_text(driver, "[data-testid=sync-results]", "Beacon Web：工作区正忙", "the results")
        status, card = wait_for(lambda: self.card(driver, "updates:apply:"), what="the update's card")
        self.assertEqual(status, "warning")
        self.assertIn("3 个工作区中有 1 个更新失败：Beacon Web", card)
        self.shoot(driver, "sync-partly-failed")
        # A warning stays until it is closed, as a failure does.
        self.click_button(driver, "关闭", within='[data-testid=action-toasts] [data-action-key^="updates:apply:"]')

        # Another device asks for its one-time code: the card says so and the
        # code field has the focus.
        port = self.start_server(TWO_FACTOR)
        self.click_button(driver, "断开连接", within="[data-testid=console-sidebar]")
        self.wait_screen(driver, "screen-connect", "the connect screen")
        self.wait_toasts_closed(driver)
        self.add_remote_device(driver, "工作站", port)
        self.set_field(driver, "主密码", "correct horse")
        self.click_button(driver, "解锁", within="[data-testid=screen-unlock]")
        self.wait_text(driver, "[data-testid=screen-unlock]", "两步验证码", "the one-time code field")
        status, card = wait_for(lambda: self.card(driver, "session:unlock:"), what="the unlock's card")
        self.assertEqual(status, "warning")
        self.assertIn("需要两步验证码", card)
        self.assertNotIn("设备已解锁", self.text(driver, "body"))
        self.assertEqual(driver.execute("return document.activeElement.getAttribute('autocomplete')"),
                         "one-time-code")
        self.shoot(driver, "unlock-2fa")


if __name__ == "__main__":
    harness.main()
