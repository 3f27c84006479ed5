"""The main road in the real console window against the fake Zub server: add a
remote device on 127.0.0.1 (kept in the console's own saved connections),
connect, sign in with a one-time code, reach the console screen, disconnect.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from test_page_window import RECORD_CALLS  # noqa: E402

import page_window  # noqa: E402

SUMMARY = {"Initialized": True, "RepoConnected": False, "Platform": "linux/amd64", "Projects": []}


def reply(message):
    return {"messages": [{"json": message}]}


# The console refuses a server newer than itself, so the server answers with
# the console's own version.
SCRIPT = {
    "calls": {
        "Ping": [reply({"version": "1.13.99", "instanceId": "instance-0042", "unlocked": False})],
        "Authenticate": [
            reply({"need_2fa": True}),
            reply({"unlocked": True, "controlToken": "tok", "expiresInMs": "3600000"}),
        ],
        "Invoke": [reply({"resultJson": base64.b64encode(json.dumps(SUMMARY).encode()).decode()})],
        "GetActiveOperation": [reply({"operation": {"active": False}})],
    },
}


class ConnectWindowTest(page_window.PageWindowTest):
    def calls(self, driver, command):
        return [c for c in driver.execute("return window.__calls") if c["command"] == command]

    def test_add_connect_sign_in_and_disconnect(self):
        port = self.start_server(SCRIPT)
        driver = self.open_page()
        self.wait_screen(driver, "screen-connect", "the connect screen")
        driver.execute(RECORD_CALLS)

        self.add_remote_device(driver, "回环", port)
        self.assertIn("实例 …e-0042 已锁定。", self.text(driver, "[data-testid=screen-unlock]"))
        [save] = self.calls(driver, "save_connection")
        stored = save["reply"]["value"]
        self.assertTrue(stored["id"])
        self.assertEqual({k: stored[k] for k in ("label", "kind", "host", "port")},
                         {"label": "回环", "kind": "remote", "host": "127.0.0.1", "port": port})

        self.set_field(driver, "Bitwarden 邮箱", "me@example.com")
        self.set_field(driver, "主密码", "correct horse")
        self.click_button(driver, "解锁", within="[data-testid=screen-unlock]")
        self.wait_text(driver, "[data-testid=screen-unlock]", "两步验证码", "the one-time code field")
        self.set_field(driver, "两步验证码", "123456")
        self.click_button(driver, "解锁", within="[data-testid=screen-unlock]")

        self.wait_screen(driver, "console-sidebar", "the console screen")
        self.wait_text(driver, "[data-testid=console-sidebar]", "1.13.99", "the server's version")
        self.assertEqual(self.text(driver, 'nav[aria-label="位置"]').split(), ["回环", "概览"])
        self.assertEqual([c["args"]["totp"] for c in self.calls(driver, "authenticate")], ["", "123456"])
        self.assertEqual(len([r for r in self.recorded("Authenticate") if r["event"] == "start"]), 2)
        # The device was saved again with the e-mail typed at sign-in.
        self.assertEqual(self.calls(driver, "save_connection")[-1]["args"]["conn"]["auth_email"], "me@example.com")

        self.click_button(driver, "断开连接", within="[data-testid=console-sidebar]")
        self.wait_screen(driver, "screen-connect", "the connect screen after disconnect")
        self.wait_text(driver, "[data-testid=device-list]", "回环", "the saved device in the list")
        self.assertEqual(driver.invoke("ping_server"), {"err": "尚未连接", "type": "string"})


if __name__ == "__main__":
    harness.main()
