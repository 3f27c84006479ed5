"""The main road in the real console window against the fake Zub server: add a
remote device on 127.0.0.1 (saved by the console), connect, sign in with a
one-time code, reach the console screen, disconnect.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from page_steps import PageSteps  # noqa: E402
from test_page_window import RECORD_CALLS  # noqa: E402

SUMMARY = {"Initialized": True, "RepoConnected": False, "Platform": "linux/amd64", "Projects": []}


def reply(message):
    return {"messages": [{"json": message}]}


class ConnectWindowTest(PageSteps, harness.WindowTest):
    def start_server(self):
        script = {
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
        path = os.path.join(self.env.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        return self.start_fake_server(path)

    def started(self, method):
        with open(self.record) as f:
            return [line for line in map(json.loads, f) if line["event"] == "start" and line["method"] == method]

    def calls(self, command):
        return [c for c in self.driver.execute("return window.__calls") if c["command"] == command]

    def test_add_connect_sign_in_and_disconnect(self):
        port = self.start_server()
        self.driver = self.open_page()
        self.wait_text("body", "还没有保存的设备", "the connect screen")
        self.driver.execute(RECORD_CALLS)

        self.add_remote_device("回环", port)
        self.assertIn("实例 …e-0042 已锁定。", self.text("[data-testid=screen-unlock]"))
        [save] = self.calls("save_connection")
        stored = save["reply"]["value"]
        self.assertTrue(stored["id"])
        self.assertEqual({k: stored[k] for k in ("label", "kind", "host", "port")},
                         {"label": "回环", "kind": "remote", "host": "127.0.0.1", "port": port})

        self.set_field("Bitwarden 邮箱", "me@example.com")
        self.set_field("主密码", "correct horse")
        self.click("[data-testid=screen-unlock]", "button", "解锁")
        self.wait_text("[data-testid=screen-unlock]", "两步验证码", "the one-time code field")
        self.set_field("两步验证码", "123456")
        self.click("[data-testid=screen-unlock]", "button", "解锁")

        self.wait_text("[data-testid=console-sidebar]", "断开连接", "the console screen")
        self.assertRegex(self.text("[data-testid=console-sidebar]"), r"zub-server\s+1\.13\.99")
        self.assertEqual(self.text('nav[aria-label="位置"]').split(), ["回环", "概览"])
        self.assertEqual([c["args"]["totp"] for c in self.calls("authenticate")], ["", "123456"])
        self.assertEqual(len(self.started("Authenticate")), 2)
        # The device was saved again with the e-mail typed at sign-in.
        self.assertEqual(self.calls("save_connection")[-1]["args"]["conn"]["auth_email"], "me@example.com")
        self.assertIn("回环", self.text("[data-testid=console-sidebar]"))

        self.click("[data-testid=console-sidebar]", "button", "断开连接")
        self.wait_text("[data-testid=screen-connect]", "回环", "the connect screen with the saved device")
        self.assertEqual(self.driver.invoke("ping_server"), {"err": "尚未连接", "type": "string"})


if __name__ == "__main__":
    harness.main()
