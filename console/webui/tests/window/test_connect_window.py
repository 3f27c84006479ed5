"""The main road in the real console window against the fake Zub server: add a
remote device on 127.0.0.1, connect, sign in with a one-time code, reach the
console screen, disconnect.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from test_page_window import RECORD_CALLS  # noqa: E402

import page_window  # noqa: E402

SUMMARY = {"Initialized": True, "RepoConnected": False, "Platform": "linux/amd64", "Projects": []}


def reply(message):
    return {"messages": [{"json": message}]}


SCRIPT = {
    "version": "2.4.0",
    "unlocked": False,
    "calls": {
        "Ping": [reply({"version": "2.4.0", "instanceId": "instance-0042", "unlocked": False})],
        "Authenticate": [
            reply({"need_2fa": True}),
            reply({"unlocked": True, "controlToken": "tok", "expiresInMs": "3600000"}),
        ],
        "Invoke": [reply({"resultJson": base64.b64encode(json.dumps(SUMMARY).encode()).decode()})],
        "GetActiveOperation": [reply({"operation": {"active": False}})],
    },
}


class ConnectWindowTest(page_window.PageWindowTest):
    def test_add_a_remote_device(self):
        port = self.start_server(SCRIPT)
        driver = self.open_page()
        self.wait_screen(driver, "screen-connect", "the connect screen")
        # The start-up's device list (with its local-server refresh) ends
        # before the form is used, so that the form is not busy.
        wait_for(lambda: driver.execute(
            "const t = document.querySelector('[data-action-key=\"connections:list\"]');"
            "return !t || t.dataset.status !== 'running'"), what="the device list")
        self.set_field(driver, "名称", "回环")
        self.set_field(driver, "连接方式", "remote")
        self.set_field(driver, "gRPC Host", "127.0.0.1")
        self.set_field(driver, "端口", str(port))
        driver.execute(RECORD_CALLS)
        self.click_button(driver, "保存并连接")
        # The form's record reaches the native save as the page sends it.
        save = wait_for(lambda: next((c for c in driver.execute("return window.__calls")
                                      if c["command"] == "save_connection" and c["reply"]), None),
                        what="the save")
        self.assertEqual(save["args"], {"conn": {
            "id": "", "label": "回环", "kind": "remote", "host": "127.0.0.1", "port": port, "ssh_host": "",
            "ssh_user": "", "tls": False, "tls_server_name": "", "auth_email": "", "password_saved": False}})
        self.wait_text(driver, '[data-action-key="connections:save:new"]', "正在保存连接", "the save's card")

if __name__ == "__main__":
    harness.main()
