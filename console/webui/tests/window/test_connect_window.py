"""The main road in the real console window against the fake Zub server: add a
remote device on 127.0.0.1 (kept in the console's own saved connections),
connect, sign in with a one-time code, reach the console screen, disconnect.
And a saved-connections file that cannot be read: the device list says so.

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
from harness import wait_for  # noqa: E402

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


# Where the console keeps an element of the page: its box, and whether it is
# the topmost thing at its centre and lies wholly inside the window and its
# card (nothing cut, nothing laid over it).
IN_SIGHT = """
const el = document.querySelector(arguments[0]);
if (!el) return "missing";
const box = el.getBoundingClientRect();
const card = el.closest("[data-testid=device-list]").getBoundingClientRect();
if (box.left < card.left || box.right > card.right || box.top < card.top || box.bottom > card.bottom)
  return "outside its card";
if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) return "outside the window";
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
if (hit !== el && !el.contains(hit)) return "covered by " + (hit ? hit.outerHTML.slice(0, 120) : "nothing");
return true;
"""


class ConnectWindowTest(page_window.PageWindowTest):
    shot_prefix = "connect"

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

    def test_an_unreadable_device_list_says_so(self):
        # A key given twice: the file cannot be read, and nothing in it is lost.
        folder = os.path.join(self.env.vars["XDG_CONFIG_HOME"], "zub-console")
        os.makedirs(folder)
        path = os.path.join(folder, "connections.json")
        text = '[{"id":"a","id":"b"}]'
        with open(path, "w") as f:
            f.write(text)
        reason = "duplicate field `id` at line 1 column 15"
        driver = self.open_page()
        self.wait_screen(driver, "screen-connect", "the connect screen")
        self.wait_start_up(driver)

        unreadable = "[data-testid=device-list-unreadable]"
        self.wait_text(driver, "[data-testid=device-list]", "无法读取已保存的设备", "the unreadable list's card")
        card = self.text(driver, "[data-testid=device-list]")
        for shown in (path, reason, "把它移到别处", "重新读取"):
            self.assertIn(shown, card)
        self.assertNotIn("还没有保存的设备", card)
        self.assertNotIn("还没有保存的连接", card)
        # The start-up's own card names the file too.
        status, toast = wait_for(lambda: self.card(driver, "connections:list"), what="the list's card")
        self.assertEqual(status, "failed")
        self.assertIn(f'解析设备连接文件 "{path}" 失败: {reason}', toast)

        def in_sight(width, height):
            for part in ("dl", "p", "button"):
                css = f"{unreadable} {part}"
                self.assertIs(driver.execute(IN_SIGHT, css), True, f"{css} at {width}×{height}")
        self.shoot(driver, "unreadable-devices", check=in_sight)

        # Adding a device stays refused while the file cannot be read, and
        # the file stays as it was.
        self.set_field(driver, "名称", "回环")
        self.set_field(driver, "连接方式", "remote")
        self.set_field(driver, "gRPC Host", "127.0.0.1")
        self.set_field(driver, "端口", "4000")
        self.click_button(driver, "保存并连接")
        status, toast = wait_for(lambda: self.card(driver, "connections:save:"), what="the save's card")
        self.assertEqual(status, "failed")
        self.assertIn(f'解析设备连接文件 "{path}" 失败: {reason}', toast)
        with open(path) as f:
            self.assertEqual(f.read(), text)

        # Moved aside as the card says: read again, the list starts empty.
        os.rename(path, path + ".broken")
        self.click_button(driver, "重新读取", within="[data-testid=device-list]")
        self.wait_text(driver, "[data-testid=device-list]", "还没有保存的设备", "the empty list")
        self.assertIsNone(self.text(driver, unreadable))


if __name__ == "__main__":
    harness.main()
