"""The console views in the real window against the fake Zub server running
the device scenario of testing/scenarios/workspace.json: connect to a remote
device on 127.0.0.1, sign in, the overview, the projects, one project page and
the sync view with an update of the project's subscriptions.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

from test_page_window import RECORD_CALLS  # noqa: E402

import page_window  # noqa: E402

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../testing/scenarios/workspace.json")

# The first element under `scope` matching `css` whose text, or whose first
# word (a label before its count), is `text`.
FIND = """
const [scope, css, text] = arguments;
const root = document.querySelector(scope);
return root && [...root.querySelectorAll(css)]
  .find(e => e.innerText.trim() === text || e.innerText.trim().split(/\\s+/)[0] === text) || null;
"""


def invoked(requests):
    """Names and project roots of recorded requests."""
    return [(r["name"], r["root"]) for r in requests]


class ViewsWindowTest(page_window.PageWindowTest):
    def text_of(self, css):
        return self.text(self.driver, css) or ""

    def wait_for_text(self, css, text, what):
        try:
            return wait_for(lambda: text in self.text_of(css), what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; cards: {self.text_of('[data-testid=action-toasts]')!r}") from None

    def click(self, scope, css, text):
        self.driver.click_found(FIND, scope, css, text, what=f"{text!r} in {scope}")

    def fill(self, label, value):
        self.set_field(self.driver, label, value)

    def test_connect_and_walk_overview_projects_project_and_sync(self):
        port = self.start_server(SCENARIO)
        self.driver = self.open_page()
        self.wait_screen(self.driver, "screen-connect", "the connect screen")
        self.driver.execute(RECORD_CALLS)

        # Connect: a remote device on the loopback, saved and connected.
        self.add_remote_device(self.driver, "实验室工作站", port)
        self.fill("Bitwarden 邮箱", "lin@example.com")
        self.fill("主密码", "correct horse battery staple")
        self.click("[data-testid=screen-unlock]", "button", "解锁")

        # Overview: the scenario's device summary and settings.
        self.wait_for_text("[data-testid=view-overview]", "受管项目", "the overview")
        tiles = self.text_of("[data-testid=view-overview]")
        for part in ("已连接", "https://git.example.com/lin/zub-vault.git", "3 个已初始化", "cursor · claude-code",
                     "服务空闲退出 30m", "Atlas API", "异常"):
            self.assertIn(part, tiles)
        calls = [c for c in self.driver.execute("return window.__calls") if c["command"] == "authenticate"]
        self.assertEqual(calls[0]["args"]["email"], "lin@example.com")
        self.assertTrue(calls[0]["reply"]["ok"], calls[0]["reply"])

        # Projects, then one project page.
        self.click("nav[aria-label=控制台导航]", "button", "项目")
        self.wait_for_text("[data-testid=view-projects]", "共 4 个 · 已初始化 3", "the projects view")
        self.assertIn("目录缺失", self.text_of("[data-testid=view-projects]"))
        self.driver.click('[data-testid=view-projects] [data-root="/home/lin/work/atlas-api"]')
        self.wait_for_text("[data-testid=view-project]", "主区是订阅", "the project page")
        self.wait_for_text("[data-testid=view-project]", "api-review-kit", "the project's subscriptions")

        # Sync from the project: only its updates are ticked; update them.
        self.click("[data-testid=view-project]", "button", "检查更新")
        self.wait_for_text("[data-testid=view-sync]", "4 项可更新", "the sync view")
        self.click("[data-testid=view-sync]", "button", "预览更新")
        self.wait_screen(self.driver, "sync-preview", "the update preview")
        preview = self.text_of("[data-testid=sync-preview]")
        self.assertEqual(preview.splitlines(), [
            "Atlas API · api-review-kit: v2.0.0 → v2.1.0（将移除已解决的本地覆写）",
            "Atlas API · sql-style: v1.1.0 → v1.2.0",
        ])
        self.click("[data-testid=view-sync]", "button", "确认更新 2 项")
        self.wait_for_text("[data-testid=view-sync]", "Atlas API：更新完成", "the update")
        self.wait_for_text("[data-testid=pull-history]", "Atlas API 更新", "the history entry")
        self.wait_for_text("[data-testid=view-sync]", "1 项可更新", "the check after the update")

        # What reached the server, in the order the views asked for it.
        methods = [m for m, _ in invoked(self.requests("Invoke"))]
        for name in ("load_device_summary", "load_global_settings", "list_subscription_candidates",
                     "list_official_requires"):
            self.assertIn(name, methods)
        self.assertEqual(invoked(self.requests("RunOperation")), [("update_official", "/home/lin/work/atlas-api")])
        roots = {root for m, root in invoked(self.requests("Invoke")) if m == "list_official_requires"}
        self.assertEqual(roots, {"", "/home/lin/work/atlas-api", "/home/lin/work/beacon-web",
                                 "/home/lin/sandbox/old-tool"})


if __name__ == "__main__":
    harness.main()
