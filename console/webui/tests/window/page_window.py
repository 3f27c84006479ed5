"""What the page's window tests share: a fake Zub server of their own, and the
page driven as a user drives it (fields set as typing sets them, buttons
clicked by their text) through WebKitWebDriver.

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

SHOTS = os.environ.get("ZUB_WINDOW_SHOTS", os.path.join(harness.BUNDLE_DIR, "..", "window-shots"))
# The window's full size and its minimum.
SIZES = [(1280, 840), (960, 600)]

FAKE_SERVER = os.environ.get("ZUB_FAKE_ZUB_SERVER",
                             os.path.join(os.path.dirname(__file__), "../../../../build/testing/fake_zub_server/fake_zub_server"))

# Sets a React-controlled field as typing would: the native value setter, then
# the event React listens to.
SET_FIELD = """
const [selector, value] = arguments;
const el = document.querySelector(selector);
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
  : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
"""


def _varint(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def proto_fields(data):
    """The fields of a protobuf message as {number: value}: length-delimited
    ones as bytes, varints as numbers (enough for the service's requests)."""
    out, i = {}, 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            out[number], i = _varint(data, i)
        elif wire == 2:
            size, i = _varint(data, i)
            out[number], i = data[i:i + size], i + size
        elif wire == 1:
            out[number], i = data[i:i + 8], i + 8
        elif wire == 5:
            out[number], i = data[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
    return out


class PageWindowTest(harness.WindowTest):
    # Screenshots are named "<shot_prefix>-<name>-<width>x<height>.png".
    shot_prefix = "page"

    def start_server(self, script):
        """Starts the fake Zub server with `script` (a dict, or the path of a
        scenario file); returns its port. Its calls are recorded."""
        path = script if isinstance(script, str) else os.path.join(self.env.tmp, "script.json")
        if not isinstance(script, str):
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

    def requests(self, call):
        """The server calls of kind `call` ("Invoke" or "RunOperation") the
        server received, in order: name, project root, plane and payload."""
        with open(self.record) as f:
            lines = [json.loads(line) for line in f]
        ids = {l["call"] for l in lines if l.get("event") == "start" and l.get("method") == call}
        plane = 5 if call == "Invoke" else 7
        payload = 3 if call == "Invoke" else 5
        out = []
        for l in lines:
            if l.get("event") != "message" or l["call"] not in ids:
                continue
            fields = proto_fields(bytes.fromhex(l["hex"]))
            out.append({"name": fields.get(1, b"").decode(), "root": fields.get(2, b"").decode(),
                        "plane": fields.get(plane, b"").decode(),
                        "payload": json.loads(fields.get(payload, b"") or b"{}")})
        return out

    def invoked(self, name):
        """The Invoke calls of server method `name`, in order."""
        return [r for r in self.requests("Invoke") if r["name"] == name]

    def set_field(self, driver, label, value):
        """Sets the field of the form label `label` once it is there."""
        selector = wait_for(lambda: driver.execute(
            "const label = [...document.querySelectorAll('label')]"
            ".find(l => l.firstElementChild && l.firstElementChild.textContent === arguments[0]);"
            "const el = label && label.querySelector('input, select, textarea');"
            "if (!el) return null; el.dataset.probe = arguments[0]; return `[data-probe=\"${arguments[0]}\"]`;",
            label), what=f"the field {label}")
        driver.execute(SET_FIELD, selector, value)

    def set_css(self, driver, css, value):
        """Sets the first field matching `css`."""
        wait_for(lambda: driver.execute("return !!document.querySelector(arguments[0])", css), what=css)
        driver.execute(SET_FIELD, css, value)

    def text(self, driver, css):
        return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def wait_text(self, driver, css, pattern, what):
        return wait_for(lambda: pattern in (self.text(driver, css) or ""), what=what)

    def click_button(self, driver, name, within="body"):
        """Clicks the button under `within` whose text, first word (a label
        before its count) or accessible name is exactly `name`, once it can
        take the click; an enabled one before a disabled one of that name.
        A busy button's own text ("保存并连接中…") is not its idle name."""
        find = ("const root = document.querySelector(arguments[1]);"
                "const named = root ? [...root.querySelectorAll('button')].filter(b => b.innerText.trim() === arguments[0]"
                " || b.innerText.trim().split(/\\s+/)[0] === arguments[0]"
                " || b.getAttribute('aria-label') === arguments[0]) : [];"
                "return named.find(b => !b.disabled) ?? named[0] ?? null;")
        try:
            driver.click_found(find, name, within, what=f"the button {name}")
        except AssertionError as e:
            buttons = driver.execute("return [...document.querySelectorAll('button')].map(b => b.innerText.trim())")
            raise AssertionError(f"{e}; buttons: {buttons!r}") from None

    def card(self, driver, key_prefix):
        """Status and text of the first action card whose key starts with
        `key_prefix`, once it has ended."""
        return driver.execute(
            "const e = document.querySelector(`[data-action-key^=\"${arguments[0]}\"]`);"
            "return e && e.dataset.status !== 'running' ? [e.dataset.status, e.innerText] : null", key_prefix)

    def wait_screen(self, driver, testid, what):
        """Waits for the element; a timeout names the cards the page shows."""
        try:
            wait_for(lambda: driver.execute("return !!document.querySelector(arguments[0])", f"[data-testid={testid}]"),
                     what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; cards: {self.text(driver, '[data-testid=action-toasts]')!r}") from None

    def add_remote_device(self, driver, label, port):
        """Fills the connect form with a plain remote device on 127.0.0.1 and
        saves and connects it; returns once the unlock screen names it. The
        form takes the save once the start-up's device list has ended."""
        self.wait_screen(driver, "screen-connect", "the connect screen")
        self.wait_start_up(driver)
        self.set_field(driver, "名称", label)
        self.set_field(driver, "连接方式", "remote")
        self.set_field(driver, "gRPC Host", "127.0.0.1")
        self.set_field(driver, "端口", str(port))
        self.click_button(driver, "保存并连接")
        self.wait_screen(driver, "screen-unlock", "the unlock screen")
        wait_for(lambda: self.text(driver, "[data-testid=screen-unlock] h1") == f"解锁 {label}",
                 what="the device's unlock screen")

    def resize(self, driver, width, height):
        """Sets the window to width × height and waits until the page has it."""
        driver._call("POST", f"/session/{driver.session}/window/rect", {"width": width, "height": height})
        wait_for(lambda: driver.execute("return [window.innerWidth, window.innerHeight]") == [width, height],
                 what=f"the page at {width}×{height}")

    def shoot(self, driver, name, check=None):
        """Writes the window's page at each supported size (SIZES) to SHOTS;
        returns the paths. `check(width, height)`, when given, runs at each
        size once the layout of that size has been painted."""
        os.makedirs(SHOTS, exist_ok=True)
        paths = []
        for width, height in SIZES:
            self.resize(driver, width, height)
            # Two frames, so the layout of the new size has been painted.
            driver.execute_async("const done = arguments[0];"
                                 "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
            if check is not None:
                check(width, height)
            png = base64.b64decode(driver._call("GET", f"/session/{driver.session}/screenshot"))
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            path = os.path.join(SHOTS, f"{self.shot_prefix}-{name}-{width}x{height}.png")
            with open(path, "wb") as f:
                f.write(png)
            paths.append(path)
        self.resize(driver, *SIZES[0])
        return paths
