"""The console views in the real window against the fake Zub server running
the device scenario of testing/scenarios/workspace.json: connect to a remote
device on 127.0.0.1, sign in, the overview, the projects, one project page and
the sync view with an update of the project's subscriptions.

Saved connections are not built yet, so the test keeps the page's saved
connections itself: the four commands of that store are answered in the page,
every other command (connect, sign-in, server methods and operations) goes to
the console and through it to the fake server.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SERVER = os.environ.get("ZUB_FAKE_ZUB_SERVER",
                             os.path.join(HERE, "../../../../build/testing/fake_zub_server/fake_zub_server"))
SCENARIO = os.path.join(HERE, "../../../../testing/scenarios/workspace.json")

# Answers the saved-connection commands in the page and records every call
# with its reply; the others reach the console unchanged.
CONNECTION_STORE = """
const channel = window.webkit.messageHandlers.zub;
const post = channel.postMessage.bind(channel);
const saved = [];
const ok = (value) => Promise.resolve(JSON.stringify({ ok: true, value }));
const store = {
  list_connections: () => saved,
  discover_connections: () => saved,
  load_saved_password: () => null,
  save_connection: ({ conn }) => {
    const record = { ...conn, id: conn.id || "lab" };
    const at = saved.findIndex((c) => c.id === record.id);
    if (at >= 0) saved[at] = record; else saved.push(record);
    return record;
  },
};
window.__calls = [];
channel.postMessage = (message) => {
  const call = JSON.parse(message);
  const entry = { command: call.command, args: call.args, reply: null };
  window.__calls.push(entry);
  const answer = store[call.command] ? ok(store[call.command](call.args)) : post(message);
  return answer.then((text) => { entry.reply = JSON.parse(text); return text; });
};
"""

# Sets a React-controlled field as typing would.
SET_FIELD = """
const [label, value] = arguments;
const field = [...document.querySelectorAll('label')]
  .find(l => l.firstElementChild && l.firstElementChild.textContent === label);
const el = field && field.querySelector('input, select');
if (!el) return false;
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
return true;
"""

# Marks the first element under `scope` matching `css` whose text, or whose
# first word (a label before its count), is `text`, so that WebDriver can
# click it as a user would.
MARK = """
const [scope, css, text] = arguments;
const root = document.querySelector(scope);
const el = root && [...root.querySelectorAll(css)]
  .find(e => e.innerText.trim() === text || e.innerText.trim().split(/\\s+/)[0] === text);
document.querySelectorAll('[data-probe]').forEach(e => e.removeAttribute('data-probe'));
if (!el) return false;
el.dataset.probe = 'target';
return true;
"""


def invoked(record_file, call):
    """Method or operation names and project roots of the recorded `call`s,
    read from their request bytes (fields 1 and 2 of both request types)."""
    with open(record_file) as f:
        lines = [json.loads(line) for line in f]
    ids = {l["call"] for l in lines if l["event"] == "start" and l["method"] == call}
    out = []
    for l in lines:
        if l["event"] != "message" or l["call"] not in ids:
            continue
        data, fields, i = bytes.fromhex(l["hex"]), {}, 0
        while i < len(data):
            key = data[i]
            i += 1
            if key & 7 == 2:
                size, shift = 0, 0
                while True:
                    b = data[i]
                    i += 1
                    size |= (b & 0x7F) << shift
                    shift += 7
                    if b < 0x80:
                        break
                fields[key >> 3] = data[i:i + size].decode()
                i += size
            elif key & 7 == 0:
                while data[i] >= 0x80:
                    i += 1
                i += 1
            else:
                break
        out.append((fields.get(1, ""), fields.get(2, "")))
    return out


class ViewsWindowTest(harness.WindowTest):
    def start_server(self):
        self.record = os.path.join(self.env.tmp, "record.jsonl")
        proc = subprocess.Popen([FAKE_SERVER, "--script", SCENARIO, "--record", self.record],
                                stdout=subprocess.PIPE, env=self.env.vars)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(harness.terminate, proc)
        return int(proc.stdout.readline())

    def text(self, css):
        return self.driver.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", css)

    def wait_text(self, css, text, what):
        try:
            return wait_for(lambda: text in self.text(css), what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; cards: {self.text('[data-testid=action-toasts]')!r}") from None

    def click(self, scope, css, text):
        wait_for(lambda: self.driver.execute(MARK, scope, css, text), what=f"{text!r} in {scope}")
        self.driver.click('[data-probe="target"]')

    def set_field(self, label, value):
        self.assertTrue(self.driver.execute(SET_FIELD, label, value), f"field {label}")

    def test_connect_and_walk_overview_projects_project_and_sync(self):
        port = self.start_server()
        self.driver = self.open_page()
        self.wait_text("body", "保存并连接", "the connect screen")
        self.driver.execute(CONNECTION_STORE)

        # Connect: a remote device on the loopback, saved and connected.
        self.set_field("名称", "实验室工作站")
        self.set_field("连接方式", "remote")
        self.set_field("gRPC Host", "127.0.0.1")
        self.set_field("端口", str(port))
        self.click("main", "button", "保存并连接")
        self.wait_text("[data-testid=screen-unlock]", "解锁 实验室工作站", "the unlock screen")
        self.set_field("Bitwarden 邮箱", "lin@example.com")
        self.set_field("主密码", "correct horse battery staple")
        self.click("[data-testid=screen-unlock]", "button", "解锁")

        # Overview: the scenario's device summary and settings.
        self.wait_text("[data-testid=view-overview]", "受管项目", "the overview")
        tiles = self.text("[data-testid=view-overview]")
        for part in ("已连接", "https://git.example.com/lin/zub-vault.git", "3 个已初始化", "cursor · claude-code",
                     "服务空闲退出 30m", "Atlas API", "异常"):
            self.assertIn(part, tiles)
        calls = [c for c in self.driver.execute("return window.__calls") if c["command"] == "authenticate"]
        self.assertEqual(calls[0]["args"]["email"], "lin@example.com")
        self.assertTrue(calls[0]["reply"]["ok"], calls[0]["reply"])

        # Projects, then one project page.
        self.click("nav[aria-label=控制台导航]", "button", "项目")
        self.wait_text("[data-testid=view-projects]", "共 4 个 · 已初始化 3", "the projects view")
        self.assertIn("目录缺失", self.text("[data-testid=view-projects]"))
        self.driver.click('[data-testid=view-projects] [data-root="/home/lin/work/atlas-api"]')
        self.wait_text("[data-testid=view-project]", "主区是订阅", "the project page")
        self.wait_text("[data-testid=view-project]", "api-review-kit", "the project's subscriptions")

        # Sync from the project: only its updates are ticked; update them.
        self.click("[data-testid=view-project]", "button", "检查更新")
        self.wait_text("[data-testid=view-sync]", "4 项可更新", "the sync view")
        self.click("[data-testid=view-sync]", "button", "预览更新")
        preview = self.text("[data-testid=sync-preview]")
        self.assertEqual(preview.splitlines(), [
            "Atlas API · api-review-kit: v2.0.0 → v2.1.0（将移除已解决的本地覆写）",
            "Atlas API · sql-style: v1.1.0 → v1.2.0",
        ])
        self.click("[data-testid=view-sync]", "button", "确认更新 2 项")
        self.wait_text("[data-testid=view-sync]", "Atlas API：更新完成", "the update")
        self.wait_text("[data-testid=pull-history]", "Atlas API 更新", "the history entry")
        self.wait_text("[data-testid=view-sync]", "1 项可更新", "the check after the update")

        # What reached the server, in the order the views asked for it.
        methods = [m for m, _ in invoked(self.record, "Invoke")]
        for name in ("load_device_summary", "load_global_settings", "list_subscription_candidates",
                     "list_official_requires"):
            self.assertIn(name, methods)
        self.assertEqual(invoked(self.record, "RunOperation"), [("update_official", "/home/lin/work/atlas-api")])
        roots = {root for m, root in invoked(self.record, "Invoke") if m == "list_official_requires"}
        self.assertEqual(roots, {"", "/home/lin/work/atlas-api", "/home/lin/work/beacon-web",
                                 "/home/lin/sandbox/old-tool"})


if __name__ == "__main__":
    harness.main()
