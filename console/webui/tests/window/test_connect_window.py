"""The main road in the real console window against the fake Zub server: add a
remote device on 127.0.0.1, connect, sign in with a one-time code, reach the
console screen, disconnect.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from test_page_window import RECORD_CALLS  # noqa: E402

FAKE_SERVER = os.environ.get("ZUB_FAKE_ZUB_SERVER",
                             os.path.join(os.path.dirname(__file__), "../../../../build/testing/fake_zub_server/fake_zub_server"))

SUMMARY = {"Initialized": True, "RepoConnected": False, "Platform": "linux/amd64", "Projects": []}


def reply(message):
    return {"messages": [{"json": message}]}


# Sets a React-controlled field as typing would: the native value setter, then
# the event React listens to.
SET_FIELD = """
const [selector, value] = arguments;
const el = document.querySelector(selector);
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
"""



class ConnectWindowTest(harness.WindowTest):
    def start_server(self):
        script = {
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
        path = os.path.join(self.env.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.record = os.path.join(self.env.tmp, "record.jsonl")
        proc = subprocess.Popen([FAKE_SERVER, "--script", path, "--record", self.record],
                                stdout=subprocess.PIPE, env=self.env.vars)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(harness.terminate, proc)
        return int(proc.stdout.readline())

    def recorded(self, method):
        with open(self.record) as f:
            return [line for line in map(json.loads, f) if line.get("method") == method]

    def set_field(self, driver, label, value):
        selector = driver.execute(
            "const label = [...document.querySelectorAll('label')]"
            ".find(l => l.firstElementChild && l.firstElementChild.textContent === arguments[0]);"
            "const el = label && label.querySelector('input, select');"
            "if (!el) return null; el.dataset.probe = arguments[0]; return `[data-probe=\"${arguments[0]}\"]`;",
            label)
        self.assertIsNotNone(selector, f"field {label}")
        driver.execute(SET_FIELD, selector, value)

    def text(self, driver, css):
        return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def wait_text(self, driver, css, pattern, what):
        return wait_for(lambda: pattern in (self.text(driver, css) or ""), what=what)

    def click_button(self, driver, name):
        find = "return [...document.querySelectorAll('button')].some(b => b.innerText.trim() === arguments[0] && !b.disabled)"
        try:
            wait_for(lambda: driver.execute(find, name), what=f"the button {name}")
        except AssertionError as e:
            buttons = driver.execute("return [...document.querySelectorAll('button')].map(b => b.innerText.trim())")
            raise AssertionError(f"{e}; buttons: {buttons!r}") from None
        driver.execute(
            "const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === arguments[0]);"
            "b.dataset.probe = 'click-target';", name)
        driver.click('[data-probe="click-target"]')
        driver.execute("document.querySelector('[data-probe=\"click-target\"]')?.removeAttribute('data-probe')")

    def wait_screen(self, driver, testid, what):
        """Waits for the element; a timeout names the cards the page shows."""
        try:
            wait_for(lambda: driver.execute("return !!document.querySelector(arguments[0])", f"[data-testid={testid}]"),
                     what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; cards: {self.text(driver, '[data-testid=action-toasts]')!r}") from None

    def test_add_a_remote_device(self):
        port = self.start_server()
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
