"""The console updates itself, end to end, in the real window.

A copy of the built bundle is the install root. A release service on loopback
(the update_site program: real release server, documents signed at test time)
offers version 1.14.0 whose payload replaces the console's executable and adds
a file. The console runs from the copy with the test switch that points it at
that service. The page's update panel shows the offer; "下载安装包" downloads,
the sidecar applies, the console exits, the apply worker replaces the files
and starts the console again from the install root.
"""

import os
import shutil
import signal
import subprocess

import harness

SITE = os.environ.get("ZUB_UPDATE_SITE", os.path.join(harness.BIN_DIR, "..", "testing", "update_site", "update_site"))
MARKER = "resources/update-note.txt"


def consoles_in(root):
    """Pids of live processes whose program is root/zub-console."""
    target = os.path.realpath(os.path.join(root, "zub-console"))
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == target and harness.alive(int(entry)):
                found.append(int(entry))
        except OSError:
            continue
    return found


class ConsoleUpdateTest(harness.WindowTest):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.env.tmp, "install", "Zub Console")
        shutil.copytree(harness.BUNDLE_DIR, self.root, symlinks=True)
        self.addCleanup(self.end_relaunched)
        note = os.path.join(self.env.tmp, "update-note.txt")
        with open(note, "w") as f:
            f.write("1.14.0\n")
        config = os.path.join(self.env.tmp, "update-kit.json")
        self.site = subprocess.Popen(
            [SITE, "--config-out", config,
             "--file", f"zub-console={os.path.join(harness.BUNDLE_DIR, 'zub-console')}",
             "--file", f"{MARKER}={note}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_site)
        line = self.site.stdout.readline()
        self.assertTrue(line.startswith("port "), f"update_site said {line!r}")
        self.env.vars["ZUB_TEST_UPDATE_CONFIG"] = config

    def stop_site(self):
        self.site.stdin.close()
        try:
            self.site.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.site.kill()
            self.site.wait()

    def end_relaunched(self):
        for pid in consoles_in(self.root):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        harness.wait_for(lambda: not consoles_in(self.root), 15, what="relaunched console to end")

    def apply_summary(self):
        path = os.path.join(self.env.vars["XDG_DATA_HOME"], "com.vennor.zub.console", "updater", "update_apply.json")
        try:
            with open(path) as f:
                return f.read()
        except OSError as e:
            return str(e)

    def console_processes(self):
        out = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
                if "zub-console" in cmd or "quorix-updater" in cmd:
                    out.append((entry, cmd, os.readlink(f"/proc/{entry}/exe"), harness.alive(int(entry))))
            except (OSError, ValueError):
                continue
        return out

    def test_install_replaces_the_bundle_and_relaunches(self):
        binary = os.path.join(self.root, "zub-console")
        driver = self.open_page(binary=binary)
        old_pid = driver.browser_pid()
        result = lambda: driver.execute(
            "const e = document.querySelector('[data-testid=console-update-result]');"
            "return e ? e.textContent : null;")
        harness.wait_for(lambda: result() == "可更新至 1.14.0", 30, what="the offer in the update panel")
        self.assertFalse(os.path.exists(os.path.join(self.root, MARKER)))
        old_inode = os.stat(binary).st_ino

        install = "[data-testid=console-update-install]"
        self.assertEqual(driver.execute(f"return document.querySelector('{install}').textContent"), "下载安装包")
        # The page's start-up work (its device list, a connect's busy cover)
        # ends before the install is clicked, so nothing it starts meanwhile
        # takes the click.
        self.wait_start_up(driver)
        driver.click(install)

        harness.wait_for(lambda: not harness.alive(old_pid), 120, what="the console to exit for the update")
        try:
            new_pid = harness.wait_for(lambda: next(iter(p for p in consoles_in(self.root) if p != old_pid), None),
                                       120, what="the console relaunched from the install root")
        except AssertionError as e:
            raise AssertionError(f"{e}; apply session: {self.apply_summary()}; "
                                 f"processes: {self.console_processes()}") from None
        with open(os.path.join(self.root, MARKER)) as f:
            self.assertEqual(f.read(), "1.14.0\n")
        self.assertNotEqual(os.stat(binary).st_ino, old_inode, "the executable was replaced")
        self.assertTrue(os.access(binary, os.X_OK))
        windows = harness.wait_for(lambda: self.windows.viewable("Zub Console"), 30, what="the relaunched window")
        self.assertIn(new_pid, [self.windows.pid(w) for w in windows])


if __name__ == "__main__":
    harness.main()
