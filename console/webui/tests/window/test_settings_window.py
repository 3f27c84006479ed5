"""The settings, local-overrides and provided-assets views in the real console
window against the fake Zub server's settings scenario: a remote device on
127.0.0.1 is added and signed in to, its configuration saved, an override
submitted upstream and a project's provided assets saved, each checked in
what the server received.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

import page_window  # noqa: E402

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../testing/scenarios/settings.json")
ATLAS = "/home/lin/work/atlas-api"

class SettingsWindowTest(page_window.PageWindowTest):
    def sign_in(self, driver, port):
        self.add_remote_device(driver, "回环", port)
        self.set_field(driver, "Bitwarden 邮箱", "lin@example.com")
        self.set_field(driver, "主密码", "correct horse")
        self.click_button(driver, "解锁", within="[data-testid=screen-unlock]")
        self.wait_screen(driver, "view-overview", "the console screen")

    def nav(self, driver, name):
        self.click_button(driver, name, within='nav[aria-label="控制台导航"]')

    def open_project(self, driver, root):
        self.nav(driver, "项目")
        self.wait_screen(driver, "view-projects", "the projects view")
        driver.click(f'[data-testid=view-projects] [data-root="{root}"]')
        self.wait_screen(driver, "view-project", "the project page")

    def open_link_card(self, driver, title):
        driver.click_found(
            "return [...document.querySelectorAll('[data-testid=view-project] button')]"
            ".find(b => b.innerText.split('\\n')[0] === arguments[0]) || null;", title, what=f"the card {title}")

    def test_settings_override_and_provides_reach_the_server(self):
        port = self.start_server(SCENARIO)
        driver = self.open_page()
        self.sign_in(driver, port)

        # Settings: a new idle timeout and one more IDE.
        self.nav(driver, "设置")
        self.wait_screen(driver, "view-settings", "the settings view")
        self.wait_text(driver, "[data-testid=settings-device]", "与设备上的配置一致", "the loaded settings")
        self.set_css(driver, 'input[aria-label="服务空闲退出"]', "2h")
        self.click_button(driver, "claude-code", within="[data-testid=settings-device]")
        self.click_button(driver, "保存设置")
        wait_for(lambda: self.invoked("save_global_settings"), what="the save")
        self.wait_text(driver, "[data-testid=settings-device]", "与设备上的配置一致", "the saved settings")
        [save] = self.invoked("save_global_settings")
        self.assertEqual(save["plane"], "global")
        self.assertEqual(save["root"], "")
        self.assertEqual(save["payload"]["ServerIdleTimeout"], "2h")
        self.assertEqual(save["payload"]["IDEs"], ["cursor", "claude-code"])
        # The reloads after a save follow its answer; the text above may already
        # read as saved before they reach the server.
        wait_for(lambda: len(self.invoked("load_global_settings")) >= 3, what="the reloads after the save")
        self.assertEqual(len(self.invoked("load_global_settings")), 3, "sign-in, after the save, the refresh")

        # Local override: edit, preview, submit as an issue.
        self.open_project(driver, ATLAS)
        self.open_link_card(driver, "本地覆写")
        self.wait_screen(driver, "override-asset", "the installed assets")
        self.click_button(driver, "修改", within="[data-testid=override-asset]")
        self.set_css(driver, 'textarea[aria-label="SKILL.md"]', "# Code review\n\nAlso check the schema.\n")
        self.click_button(driver, "预览修改")
        self.wait_screen(driver, "override-diff", "the diff")
        self.set_css(driver, 'input[placeholder="owner/repo"]', "zub/zub-core-skills")
        self.click_button(driver, "提交 Issue 并启用覆写")
        self.wait_text(driver, "[data-testid=override-edit]", "Issue 已创建：https://git.example.com/zub/zub-core-skills/issues/31",
                       "the created ticket")
        [apply] = self.invoked("apply_official_override")
        self.assertEqual((apply["root"], apply["plane"]), (ATLAS, "local"))
        self.assertEqual(apply["payload"]["Files"][0], {"Path": "SKILL.md", "Content": "# Code review\n\nAlso check the schema.\n"})
        self.assertEqual(apply["payload"]["OriginRepo"], "zub/zub-core-skills")
        self.assertEqual(apply["payload"]["Mode"], "issue")
        wait_for(lambda: len(self.invoked("list_official_asset_edits")) == 2, what="the list loaded again")

        # Provided assets: take a suggestion and save.
        self.click_button(driver, "返回")
        self.wait_screen(driver, "view-project", "the project page")
        self.open_link_card(driver, "我提供的资产")
        self.wait_screen(driver, "candidate-picker", "the suggestions")
        self.click_button(driver, "ZubAssets/rules/openapi-lint.md", within="[data-testid=candidate-picker]")
        self.click_button(driver, "添加选中的 1")
        self.click_button(driver, "保存提供项")
        wait_for(lambda: self.invoked("save_project_provides"), what="the provides save")
        [provides] = self.invoked("save_project_provides")
        self.assertEqual(provides["root"], ATLAS)
        self.assertEqual(provides["payload"]["ProvidesRoot"], "ZubAssets")
        self.assertEqual(sorted(provides["payload"]["Provides"]), ["api-review", "openapi-lint"])
        self.assertNotIn("Target", provides["payload"]["Provides"]["api-review"])
        self.wait_text(driver, "[data-testid=view-provides]", "已配置 2 项", "the reloaded provides")


if __name__ == "__main__":
    harness.main()
