"""Window test harness: the real console under a private Xvfb display.

Each test gets its own Xvfb (a free display number chosen by the server itself
through -displayfd) and its own session bus, so the console's single-instance
name never collides between tests running in parallel. The harness launches build/bundle/zub-console with a
private data directory and Zub home, finds its windows with xwininfo/xprop, and
drives the page through WebKitWebDriver (automation is allowed only with the
test switch ZUB_TEST_AUTOMATION=1).

Only the Python standard library is used.

A new window test: subclass harness.WindowTest in e2e/test_<area>.py, use
start_console() / run_console() for launches, open_page() for a WebDriver
session on the loaded page (driver.invoke(command, args) calls a native
command through the page's bridge and answers {"ok": value} or {"err": text};
driver.click(css) and driver.click_found(script, ...) click only once the
target can take the click, and wait_start_up(driver) waits for the end of the
page's own start-up work), self.windows for the X windows; end the file with `harness.main()` and
register its classes in e2e/CMakeLists.txt with
`zub_window_test(test_<area>.py CASES <Class> ...)`.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUNDLE_DIR = os.environ.get("ZUB_BUNDLE_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bundle"))
CONSOLE = os.path.join(BUNDLE_DIR, "zub-console")
BIN_DIR = os.environ.get("ZUB_E2E_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "e2e"))
WEBDRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a truthy value; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def wait_until(check, timeout=20.0, interval=0.05, what="condition"):
    """Polls `check`, which answers a value once it holds or a string saying
    what it still waits for; fails after `timeout`, naming that string."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value and not isinstance(value, str):
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f" ({value})" if value else ""))
        time.sleep(interval)


def tcp_listeners(port):
    """The inodes of the IPv4 sockets listening on `port`, with the pids
    that hold them, as text for failure messages."""
    inodes = []
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                inodes.append(fields[9])
    holders = []
    for entry in filter(str.isdigit, os.listdir("/proc") if inodes else []):
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{entry}/fd/{fd}")
            except OSError:
                continue
            if any(link == f"socket:[{i}]" for i in inodes):
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:80]
                    holders.append(f"pid {entry} {cmd}")
                except OSError:
                    holders.append(f"pid {entry}")
    return f"listening sockets {inodes}, {holders}" if inodes else "nothing listens"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_tree(pid):
    """`pid` and all of its descendants (from /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def terminate(proc):
    """Ends a child we started: SIGTERM, then SIGKILL after 10 s; always reaped."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def start_announcing(argv_for_fd, env, output=subprocess.DEVNULL):
    """Starts a server that writes one line (its display, its address) to the
    file descriptor it is given; returns the process and that line."""
    r, w = os.pipe()
    proc = subprocess.Popen(argv_for_fd(w), env=env, pass_fds=(w,), stdout=output, stderr=output)
    os.close(w)
    line = b""
    with os.fdopen(r, "rb") as f:
        while not line.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                terminate(proc)
                raise RuntimeError(f"{argv_for_fd(w)[0]} did not start")
            line += chunk
    return proc, line.decode().strip()


class Display:
    """A private Xvfb server."""

    def __init__(self, width=1920, height=1080):
        self.log = tempfile.NamedTemporaryFile(prefix="zub-xvfb-", suffix=".log", delete=False)
        self.proc, number = start_announcing(
            lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            None, self.log)
        self.name = ":" + number

    def describe(self):
        """The server's state, its sockets and the end of its output, for
        failure messages."""
        number = self.name[1:]
        socket_file = f"/tmp/.X11-unix/X{number}"
        try:
            with open(f"/tmp/.X{number}-lock") as f:
                lock = f"lock held by pid {f.read().strip()}"
        except OSError as e:
            lock = f"no lock ({e.strerror})"
        self.log.flush()
        with open(self.log.name, "rb") as f:
            tail = f.read()[-1500:].decode(errors="replace")
        return (f"display {self.name}: Xvfb pid {self.proc.pid} status {self.proc.poll()}; "
                f"{socket_file} {'exists' if os.path.exists(socket_file) else 'missing'}; {lock}; "
                f"Xvfb output:\n{tail}")

    def close(self):
        terminate(self.proc)
        self.log.close()
        os.unlink(self.log.name)


class Env:
    """The environment of one test: its display, a private session bus and
    private directories.

    The bus is started here, after the display, so that services it activates
    (portal, accessibility bus) see this test's display and none of an outer
    session's keyring or display."""

    def __init__(self, display):
        self.tmp = tempfile.mkdtemp(prefix="zub-e2e-")
        self.vars = dict(os.environ)
        for name in ("GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "XAUTHORITY", "WAYLAND_DISPLAY",
                     "DBUS_SESSION_BUS_ADDRESS"):
            self.vars.pop(name, None)
        self.vars.update({
            "DISPLAY": display.name,
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "ZUB_HOME": os.path.join(self.tmp, "zub-home"),
            "NO_AT_BRIDGE": "1",
        })
        self.bus = self._start_bus()

    def _start_bus(self):
        bus, address = start_announcing(
            lambda fd: ["dbus-daemon", "--session", "--nofork", f"--print-address={fd}"], self.vars)
        self.vars["DBUS_SESSION_BUS_ADDRESS"] = address
        return bus

    def fake_xdg_open(self):
        """Puts an xdg-open first on PATH that records its arguments; returns its log path."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        log = os.path.join(self.tmp, "xdg-open.log")
        script = os.path.join(bindir, "xdg-open")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n')
        os.chmod(script, 0o755)
        self.vars["PATH"] = bindir + os.pathsep + self.vars.get("PATH", "")
        return log

    def runs_from_zub_home(self, pid):
        """True when `pid` runs a program installed in this test's Zub home:
        the local Zub server that a "local" connect or a device-list refresh
        starts as the console's child, which outlives the console by design."""
        try:
            return os.readlink(f"/proc/{pid}/exe").startswith(os.path.join(self.vars["ZUB_HOME"], "bin") + os.sep)
        except OSError:
            return False

    def program_tree(self, pid):
        """The processes of the program `pid` (itself and its web processes),
        without the local Zub server it may have started."""
        return [p for p in process_tree(pid) if not self.runs_from_zub_home(p)]

    def any_alive(self, pids):
        """True while one of `pids` lives as a program process; a child that
        was about to become the local Zub server when the tree was read does
        not count."""
        return any(alive(p) and not self.runs_from_zub_home(p) for p in pids)

    def stop_local_server(self):
        """Ends every local Zub server that the console started from this
        test's Zub home, also one that had not written its metadata file yet
        when the console ended."""
        for entry in os.listdir("/proc"):
            if entry.isdigit() and self.runs_from_zub_home(entry):
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def close(self):
        self.stop_local_server()
        terminate(self.bus)
        # Python 3.11's rmtree lets some errors through despite ignore_errors
        # (a directory fstat racing a process that is still ending); a
        # leftover temporary folder must not fail the test, so try again.
        for _ in range(3):
            try:
                shutil.rmtree(self.tmp, ignore_errors=True)
                break
            except OSError:
                time.sleep(0.2)


class Windows:
    """Top-level X windows of the display, read with xwininfo and xprop."""

    def __init__(self, env):
        self.env = env

    def _run(self, *args):
        return subprocess.run(args, env=self.env.vars, capture_output=True, text=True, timeout=10).stdout

    def viewable(self, title=None):
        """Ids of the root's mapped children, optionally only those titled `title`."""
        ids = re.findall(r"^\s+(0x[0-9a-f]+) ", self._run("xwininfo", "-root", "-children"), re.M)
        out = []
        for wid in ids:
            info = self._run("xwininfo", "-id", wid)
            if "Map State: IsViewable" not in info:
                continue
            if title is not None and self.title(wid) != title:
                continue
            out.append(wid)
        return out

    def title(self, wid):
        m = re.search(r'= "(.*)"', self._run("xprop", "-id", wid, "_NET_WM_NAME"))
        return m.group(1) if m else None

    def size(self, wid):
        info = self._run("xwininfo", "-id", wid)
        w = int(re.search(r"Width: (\d+)", info).group(1))
        h = int(re.search(r"Height: (\d+)", info).group(1))
        return (w, h)

    def min_size(self, wid):
        m = re.search(r"minimum size: (\d+) by (\d+)", self._run("xprop", "-id", wid, "WM_NORMAL_HINTS"))
        return (int(m.group(1)), int(m.group(2))) if m else None

    def pid(self, wid):
        m = re.search(r"= (\d+)", self._run("xprop", "-id", wid, "_NET_WM_PID"))
        return int(m.group(1)) if m else None


# The element `find` (a function body run with the call's arguments) answers,
# once it can take a click: attached, shown, enabled (neither disabled, in a
# disabled fieldset, nor under aria-disabled or inert), its box unchanged
# since the last look (no transition moving it), and itself or its content the
# topmost element at its centre (no overlay, card or busy cover on it).
# Otherwise a string saying what stops the click. An element outside the
# window is scrolled into it first.
CLICKABLE = """
const el = (function () { %s }).apply(null, arguments);
if (!el) return "no such element";
if (!el.isConnected) return "detached";
if (el.disabled || el.matches(":disabled") || el.closest('[aria-disabled="true"], [inert]')) return "disabled";
const style = getComputedStyle(el);
const box = el.getBoundingClientRect();
if (style.visibility !== "visible" || box.width === 0 || box.height === 0) return "not shown";
const x = box.left + box.width / 2, y = box.top + box.height / 2;
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
  el.scrollIntoView({ block: "center", inline: "center" });
  return "scrolled into view";
}
const seen = (window.__zubClickBoxes ??= new WeakMap());
const where = [box.left, box.top, box.width, box.height].join(",");
const before = seen.get(el);
seen.set(el, where);
if (before !== where) return "moving";
const hit = document.elementFromPoint(x, y);
if (hit !== el && !el.contains(hit)) {
  const name = (e) => e ? e.tagName.toLowerCase() + (e.dataset.testid ? `[data-testid=${e.dataset.testid}]` : "")
    + ` "${(e.innerText || "").trim().slice(0, 60)}"` : "nothing";
  const cover = hit && hit.closest("[data-testid], [data-action-key], [role]");
  return `covered by ${name(hit)}` + (cover && cover !== hit ? ` in ${name(cover)}` : "");
}
return el;
"""

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriver:
    """A minimal W3C WebDriver client for WebKitWebDriver."""

    def __init__(self, env, args=(), binary=CONSOLE):
        self.binary = binary
        self.port = free_port()
        self.env = env
        self.log = open(os.path.join(env.tmp, "webdriver.log"), "wb")
        vars = dict(env.vars, ZUB_TEST_AUTOMATION="1")
        self.proc = subprocess.Popen([WEBDRIVER, f"--port={self.port}", "--host=127.0.0.1"],
                                     env=vars, stdout=self.log, stderr=subprocess.STDOUT)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary), "args": ["--automation", *args]}}}}
        try:
            wait_for(self._ready, 20, what="WebKitWebDriver")
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except (AssertionError, OSError) as e:
            # No session, so no close() from the test: end the driver (and
            # the console it started) here, and say what they were doing.
            detail = self.describe()
            terminate(self.proc)
            self.log.close()
            raise AssertionError(f"no WebDriver session: {e}; {detail}") from None

    def describe(self):
        """The driver's processes with their state and what they wait in,
        and the end of its log, for failure messages."""
        lines = []
        for pid in process_tree(self.proc.pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/wchan") as f:
                    wchan = f.read()
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:120]
                lines.append(f"{pid} {state} {wchan} {cmd}")
                # WebKitWebDriver hands the console the inspector address it
                # then connects to; say whether anything listens there.
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
                address = env.get(b"WEBKIT_INSPECTOR_SERVER", b"").decode()
                if address and pid != self.proc.pid:
                    lines.append(f"  inspector {address}: {tcp_listeners(int(address.rsplit(':', 1)[1]))}")
            except (OSError, ValueError):
                continue
        self.log.flush()
        with open(self.log.name, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        return "processes:\n" + "\n".join(lines) + f"\nWebKitWebDriver log:\n{tail}"

    def _ready(self):
        try:
            return self._call("GET", "/status", timeout=2)["ready"] is not None
        except (OSError, urllib.error.URLError):
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def execute(self, script, *args):
        """Runs `script` (a function body) in the page and returns its value."""
        return self._call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script`; its last argument is the callback that answers."""
        return self._call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a native command through the page's bridge: {"ok": value} or {"err": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZUB__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e, type: typeof e}));",
            command, {} if args is None else args)

    def click(self, css, timeout=20.0):
        """Clicks the first element matching `css` as a user would, once it
        can take the click."""
        self.click_found("return document.querySelector(arguments[0]);", css, what=css, timeout=timeout)

    def click_found(self, find, *args, what, timeout=20.0):
        """Clicks the element that the script `find` (a function body run with
        `args`) returns, once it can take the click (see CLICKABLE). A click
        that cannot land fails naming what stood in its way, never silently
        does nothing."""
        script = CLICKABLE % find
        element = wait_until(lambda: self.execute(script, *args), timeout, what=f"{what} to take a click")
        self._call("POST", f"/session/{self.session}/element/{element[ELEMENT_KEY]}/click", {})

    def url(self):
        return self._call("GET", f"/session/{self.session}/url")

    def browser_pid(self):
        """The console's pid: the child of WebKitWebDriver."""
        return wait_for(lambda: next(iter(p for p in process_tree(self.proc.pid)[1:]
                                          if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(self.binary)), None),
                        10, what="console process")

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        terminate(self.proc)
        self.log.close()


class Console:
    """A console process started directly (no automation)."""

    def __init__(self, env, *args, binary=CONSOLE):
        self.log = open(os.path.join(env.tmp, f"console-{time.monotonic_ns()}.log"), "wb")
        self.proc = subprocess.Popen([binary, *args], env=env.vars, stdout=self.log, stderr=subprocess.STDOUT)

    def describe(self):
        """Exit status and the end of the output, for failure messages."""
        self.log.flush()
        with open(self.log.name, "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        return f"status={self.proc.poll()} output:\n{tail}"

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def close(self):
        terminate(self.proc)
        self.log.close()


# True once the page's start-up work has visibly ended, otherwise what still
# runs. The page marks its first render in the step that starts its device
# list, and the connect form turns busy before the page takes another task;
# the list itself shows no card, only that busy form (its button reads
# "保存并连接中…", "正在检测…" or "正在部署…" and takes no click). A start-up
# connect covers the page instead.
START_UP_ENDED = """
if (performance.getEntriesByName("zub:first-render").length === 0) return "the first render";
const cover = document.querySelector("[data-testid=busy-overlay]");
if (cover) return "the busy cover: " + cover.innerText;
const submit = document.querySelector("[data-testid=connection-form] button[type=submit]");
if (submit && /…$/.test(submit.innerText.trim())) return "the busy connect form: " + submit.innerText.trim();
return true;
"""


class WindowTest(unittest.TestCase):
    """Base class: a private display and environment per test."""

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.env = Env(self.display)
        self.addCleanup(self.env.close)
        self.windows = Windows(self.env)

    def start_console(self, *args):
        c = Console(self.env, *args)
        self.addCleanup(c.close)
        return c

    def wait_for_window(self, console, title="Zub Console", timeout=30):
        """The ids of the viewable windows titled `title` once there is one."""
        try:
            return wait_for(lambda: self.windows.viewable(title), timeout, what=f"window {title!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}; console {console.describe()}; {self.display.describe()}") from None

    def start_webdriver(self, *args, binary=CONSOLE):
        try:
            d = WebDriver(self.env, args, binary)
        except AssertionError as e:
            raise AssertionError(f"{e}; {self.display.describe()}") from None
        self.addCleanup(d.close)
        return d

    def open_page(self, *args, binary=CONSOLE):
        """A WebDriver session on the program's window once its page has loaded."""
        d = self.start_webdriver(*args, binary=binary)
        wait_for(lambda: d.execute("return document.readyState") == "complete", what="page load")
        return d

    def wait_start_up(self, driver, timeout=20.0):
        """Waits for the visible end of the page's own start-up work: the
        page has rendered and started it, its device list (with the
        discovery that may install the runtime suite and start the local
        server) has ended, so the connect form is no longer busy, and no
        session work covers the page. Until then the form's buttons take no
        click."""
        wait_until(lambda: driver.execute(START_UP_ENDED), timeout, what="the start-up's device list")

    def run_console(self, *args, timeout=30):
        """Runs a console launch to its end; returns (status, output)."""
        r = subprocess.run([CONSOLE, *args], env=self.env.vars, capture_output=True, timeout=timeout)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


def main():
    unittest.main(module="__main__", verbosity=2)
