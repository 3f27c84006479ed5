"""Steps that window tests of the page share: the fake Zub server as a
separate process, reading the page, typing into its fields and clicking as a
user would, and adding a remote device on the connect screen.

Mixed into a harness.WindowTest whose test sets `self.driver`.
"""

import os
import subprocess

import harness
from harness import wait_for

FAKE_SERVER = os.environ.get("ZUB_FAKE_ZUB_SERVER",
                             os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "../../../../build/testing/fake_zub_server/fake_zub_server"))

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


class PageSteps:
    def start_fake_server(self, script):
        """Starts the fake Zub server with the script file; returns its port.
        Its record lines go to self.record."""
        self.record = os.path.join(self.env.tmp, "record.jsonl")
        proc = subprocess.Popen([FAKE_SERVER, "--script", script, "--record", self.record],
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

    def add_remote_device(self, label, port):
        """Fills the connect form with a plain remote device on 127.0.0.1 and
        saves and connects it; returns once the unlock screen names it."""
        self.set_field("名称", label)
        self.set_field("连接方式", "remote")
        self.set_field("gRPC Host", "127.0.0.1")
        self.set_field("端口", str(port))
        self.click("main", "button", "保存并连接")
        self.wait_text("[data-testid=screen-unlock]", f"解锁 {label}", "the unlock screen")
