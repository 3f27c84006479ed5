"""Connections in the real console window: the page connects "local" through
the bridge in a private Zub home (the carried stand-in suite is installed and
its zub-server started), and a saved connection with its password makes the
round trip through a real keyring on the test's own session bus.

Runs on the window harness (private Xvfb, session bus, WebKitWebDriver).
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LOCAL = {"kind": "local", "host": "", "port": 0, "sshHost": "", "sshUser": "", "tls": False,
         "tlsServerName": ""}


class ConnectionsWindowTest(harness.WindowTest):
    def setUp(self):
        super().setUp()
        # An unlocked keyring on this test's bus, its files in the test's
        # private data directory.
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env.vars, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"zub-window-test")
        keyring.stdin.close()
        self.addCleanup(keyring.stdout.close)
        self.addCleanup(harness.terminate, keyring)
        for line in iter(keyring.stdout.readline, b""):
            name, _, value = line.decode().strip().partition("=")
            if name:
                self.env.vars[name] = value
            if name == "GNOME_KEYRING_CONTROL":
                break

    def test_local_connect_and_a_saved_password(self):
        driver = self.open_page()
        home = self.env.vars["ZUB_HOME"]

        ping = driver.invoke("connect_target", LOCAL)
        self.assertEqual(ping, {"ok": {"version": "1.13.99", "instance_id": "fake-zub-server", "unlocked": False}})
        for program in ("zub-server", "zub-exec", "zub-host-setup"):
            self.assertTrue(os.access(os.path.join(home, "bin", program), os.X_OK), program)
        self.assertTrue(os.path.exists(os.path.join(home, "run", "server.json")))
        self.assertEqual(driver.invoke("ping_server")["ok"]["version"], "1.13.99")

        conn = {"id": "", "label": "回环", "kind": "remote", "host": "127.0.0.1", "port": 4000, "ssh_host": "",
                "ssh_user": "", "tls": False, "tls_server_name": "", "auth_email": "a@b.c", "password_saved": True}
        saved = driver.invoke("save_connection", {"conn": conn, "password": "s3cret"})
        self.assertIn("ok", saved, saved)
        conn_id = saved["ok"]["id"]
        self.assertRegex(conn_id, re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
        # The record's keys reach the page in the record's own order.
        keys = driver.execute_async(
            "const done = arguments[0];"
            "window.__ZUB__.invoke('list_connections', {}).then(v => done(Object.keys(v[0])), e => done(e));")
        self.assertEqual(keys, list(conn.keys()))
        self.assertEqual(driver.invoke("list_connections"), {"ok": [dict(conn, id=conn_id)]})
        self.assertEqual(driver.invoke("load_saved_password", {"id": conn_id}), {"ok": "s3cret"})

        self.assertEqual(driver.invoke("delete_connection", {"id": conn_id}), {"ok": None})
        self.assertEqual(driver.invoke("load_saved_password", {"id": conn_id}), {"ok": ""})
        self.assertEqual(driver.invoke("list_connections"), {"ok": []})
        self.assertEqual(driver.invoke("disconnect"), {"ok": None})

    def test_pipes_in_the_config_folder_answer_at_once(self):
        # Named pipes without a writer where the saved connections and the
        # update preference belong: the start-up's device list and both reads
        # answer at once with the read's failure, and the window stays live.
        folder = os.path.join(self.env.vars["XDG_CONFIG_HOME"], "zub-console")
        os.makedirs(folder)
        for name in ("connections.json", "preferences.json"):
            os.mkfifo(os.path.join(folder, name))
        driver = self.open_page()
        self.wait_start_up(driver)
        connections = os.path.join(folder, "connections.json")
        for command, error in (("list_connections", f'读取设备连接文件 "{connections}" 失败: not a regular file'),
                               ("get_console_update_prefs", "读取更新偏好失败: not a regular file")):
            started = time.monotonic()
            self.assertEqual(driver.invoke(command), {"err": error, "type": "string"})
            self.assertLess(time.monotonic() - started, 5, command)
        self.assertEqual(driver.invoke("ping_server"), {"err": "尚未连接", "type": "string"})


if __name__ == "__main__":
    harness.main()
