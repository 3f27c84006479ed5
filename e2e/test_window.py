"""The real window: one "Zub Console" at 1280 x 840 with a minimum of 960 x 600,
single instance with open intents, the embedded page and its bridge."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402


class WindowTest(harness.WindowTest):
    def test_one_window_with_its_size_and_minimum(self):
        console = self.start_console()
        wid = self.wait_for_window(console)[0]
        time.sleep(0.5)  # let a second window show up if one were coming
        self.assertEqual(self.windows.viewable(), [wid])
        self.assertEqual(self.windows.size(wid), (1280, 840))
        self.assertEqual(self.windows.min_size(wid), (960, 600))
        self.assertEqual(self.windows.pid(wid), console.proc.pid)

    def test_web_processes_end_with_the_program(self):
        console = self.start_console()
        self.wait_for_window(console)
        children = wait_for(lambda: self.env.program_tree(console.proc.pid)[1:], what="web processes")
        console.proc.terminate()
        console.wait()
        wait_for(lambda: not self.env.any_alive(children), 15, what="web processes to end")


class SecondLaunchTest(harness.WindowTest):
    def test_second_launch_hands_over_unlock_local(self):
        driver = self.open_page()
        # The page itself takes intents when it starts and after every
        # "open-intent": record every bridge answer, the page's included.
        driver.execute(
            "window.__seen = []; window.__ZUB__.listen('open-intent', p => window.__seen.push(p));"
            "window.__answers = [];"
            "const channel = window.webkit.messageHandlers.zub;"
            "const post = channel.postMessage.bind(channel);"
            "channel.postMessage = (m) => post(m).then(r => {"
            "  window.__answers.push([JSON.parse(m).command, JSON.parse(r)]); return r; });")

        status, output = self.run_console("--unlock-local")
        self.assertEqual(status, 0, output)
        wait_for(lambda: driver.execute("return window.__seen.length") == 1, what="open-intent")
        self.assertEqual(driver.execute("return window.__seen"), [None])
        # Two more takes: whoever came first got the one intent, all later ones null.
        driver.invoke("take_open_intent")
        driver.invoke("take_open_intent")
        answers = [a[1] for a in driver.execute("return window.__answers") if a[0] == "take_open_intent"]
        # Before the launch the queue was empty; after it exactly one take got the intent.
        values = [a["value"] for a in answers]
        self.assertEqual(values.count("unlock-local"), 1, answers)
        self.assertEqual(set(values) - {"unlock-local"}, {None}, answers)
        self.assertIsNone(values[-1])
        # Still exactly one window, and it belongs to the first instance.
        wids = self.windows.viewable("Zub Console")
        self.assertEqual(len(wids), 1)
        self.assertEqual(self.windows.pid(wids[0]), driver.browser_pid())

    def test_two_second_launches_emit_twice_and_queue_once(self):
        driver = self.open_page()
        driver.execute("window.__seen = 0; window.__ZUB__.listen('open-intent', () => { window.__seen++; });")
        for _ in range(2):
            status, output = self.run_console("--unlock-local", "--unlock-local")
            self.assertEqual(status, 0, output)
        wait_for(lambda: driver.execute("return window.__seen") == 2, what="two open-intent events")
        status, output = self.run_console("--Unlock-Local")
        self.assertEqual(status, 0, output)
        time.sleep(0.3)
        self.assertEqual(driver.execute("return window.__seen"), 2)


class PageTest(harness.WindowTest):
    def test_page_is_served_from_the_embedded_assets(self):
        driver = self.open_page()
        self.assertEqual(driver.url(), "zub://app/index.html")
        self.assertEqual(driver.execute("return document.title"), "Zub Console")
        self.assertEqual(driver.execute(
            "return document.querySelector('meta[name=zub-console]').content"), "com.vennor.zub.console")
        fetched = driver.execute_async(
            "const done = arguments[0];"
            "const src = document.querySelector('script[type=module]').getAttribute('src');"
            "Promise.all([src, '/favicon.svg', '/icons.svg', '/missing.js'].map(p => fetch(p).then("
            "  r => ({path: p, status: r.status, type: r.headers.get('content-type')}))))"
            ".then(done, e => done(String(e)));")
        by_path = {f["path"]: f for f in fetched}
        script = fetched[0]
        self.assertTrue(script["path"].startswith("/assets/index-"), fetched)
        self.assertEqual((script["status"], script["type"]), (200, "text/javascript; charset=utf-8"))
        self.assertEqual(by_path["/favicon.svg"]["type"], "image/svg+xml")
        self.assertEqual(by_path["/icons.svg"]["status"], 200)
        self.assertEqual(by_path["/missing.js"]["status"], 404)

    def test_bridge_round_trips_and_rejects_with_plain_text(self):
        driver = self.open_page()
        self.assertEqual(driver.invoke("take_open_intent"), {"ok": None})
        self.assertEqual(driver.invoke("ping_server"), {"err": "尚未连接", "type": "string"})
        bad_port = driver.invoke("connect_target", {"kind": "remote", "host": "127.0.0.1", "port": 70000,
                                                    "sshHost": "", "sshUser": "", "tls": False,
                                                    "tlsServerName": ""})
        self.assertEqual(bad_port["type"], "string")
        self.assertIn("port", bad_port["err"])
        unknown = driver.invoke("Disconnect")
        self.assertEqual(unknown["type"], "string")
        self.assertIn("Disconnect", unknown["err"])
        # Events reach listeners until they unlisten.
        self.assertEqual(driver.execute(
            "const got = []; const stop = window.__ZUB__.listen('x', p => got.push(p));"
            "window.__ZUB__.__dispatch('x', 1); stop(); window.__ZUB__.__dispatch('x', 2); return got;"), [1])

    def test_hostile_messages_are_refused_and_the_console_answers_on(self):
        driver = self.open_page()
        # Posted past the bridge script, as any script in the page could: a
        # message nested 200,000 deep, a repeated command key, and a message
        # 40,000 deep with one key given 4,000 times at the bottom.
        answers = driver.execute_async(
            "const done = arguments[0];"
            "const channel = window.webkit.messageHandlers.zub;"
            "const call = (args) => '{\"command\":\"take_open_intent\",\"args\":' + args + '}';"
            "const messages = ["
            "  call('['.repeat(200000) + ']'.repeat(200000)),"
            "  '{\"command\":\"Disconnect\",\"command\":\"take_open_intent\",\"args\":{}}',"
            "  call('['.repeat(40000) + '{' + '\"k\":1,'.repeat(3999) + '\"k\":1}' + ']'.repeat(40000))];"
            "Promise.all(messages.map(m => channel.postMessage(m).then(JSON.parse)))"
            ".then(done, e => done(String(e)));")
        self.assertEqual(answers, [{"ok": False, "error": "无效的命令调用"}] * 3)
        self.assertEqual(driver.invoke("take_open_intent"), {"ok": None})

    def test_navigation_stays_on_the_app_scheme(self):
        driver = self.open_page()
        # A script navigation elsewhere and window.open are refused.
        driver.execute("location.href = 'file:///etc/hostname';")
        opened = driver.execute("return window.open('zub://app/index.html') === null;")
        time.sleep(0.5)
        self.assertEqual(driver.url(), "zub://app/index.html")
        self.assertTrue(opened)
        self.assertEqual(len(self.windows.viewable()), 1)


    def test_web_links_open_in_the_system_browser(self):
        opened_log = self.env.fake_xdg_open()
        driver = self.open_page()
        driver.execute(
            "const box = document.createElement('div');"
            "box.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff;font-size:24px';"
            "for (const [id, href, target] of [['a', 'https://example.invalid/docs', ''],"
            "    ['b', 'http://example.invalid/new', '_blank'], ['c', 'file:///etc/hostname', '']]) {"
            "  const a = document.createElement('a'); a.id = id; a.href = href; a.textContent = id;"
            "  a.style.display = 'block'; if (target) a.target = target; box.appendChild(a); }"
            "document.body.appendChild(box);")
        for css in ("#a", "#b", "#c"):
            driver.click(css)
        wait_for(lambda: os.path.exists(opened_log) and len(open(opened_log).read().splitlines()) >= 2,
                 what="xdg-open calls")
        time.sleep(0.3)
        with open(opened_log) as f:
            self.assertEqual(sorted(f.read().splitlines()),
                             ["http://example.invalid/new", "https://example.invalid/docs"])
        self.assertEqual(driver.url(), "zub://app/index.html")
        self.assertEqual(len(self.windows.viewable()), 1)

    def test_local_storage_survives_a_restart(self):
        driver = self.open_page()
        driver.execute("localStorage.setItem('zub-e2e', 'kept');")
        tree = self.env.program_tree(driver.browser_pid())
        driver.close()
        # The network process writes the storage out as it ends: wait for the
        # whole first program, as a user's restart would come later.
        wait_for(lambda: not self.env.any_alive(tree), what="the first console to end")
        again = self.open_page()
        self.assertEqual(again.execute("return localStorage.getItem('zub-e2e');"), "kept")


class ShellTest(harness.WindowTest):
    PROBE = os.path.join(harness.BIN_DIR, "zub_e2e_shell_probe")

    def test_events_from_a_worker_thread_arrive_in_order(self):
        driver = self.open_page(binary=self.PROBE)
        driver.execute("window.__seq = []; window.__ZUB__.listen('seq', p => window.__seq.push(p));")
        self.assertEqual(driver.invoke("burst", {"count": 500}), {"ok": 500})
        wait_for(lambda: driver.execute("return window.__seq.length") == 500, what="all events")
        self.assertEqual(driver.execute("return window.__seq"), list(range(500)))

    def test_a_message_that_is_not_exactly_one_call_runs_nothing(self):
        driver = self.open_page(binary=self.PROBE)
        # Posted past the bridge script, as any script in the page could.
        answers = driver.execute_async(
            "const done = arguments[0];"
            "const channel = window.webkit.messageHandlers.zub;"
            "const call = JSON.stringify({command: 'tally', args: {}});"
            "Promise.all([call + '\\u0000garbage', call + '\\u0000', call + ' garbage', call + call]"
            "  .map(m => channel.postMessage(m).then(JSON.parse)))"
            ".then(done, e => done(String(e)));")
        self.assertEqual(answers, [{"ok": False, "error": "无效的命令调用"}] * 4)
        self.assertEqual(driver.invoke("tally"), {"ok": 1})

    def test_exit_from_a_worker_thread_ends_the_program_with_its_status(self):
        probe = harness.Console(self.env, "--exit-from-worker=7", binary=self.PROBE)
        self.addCleanup(probe.close)
        self.wait_for_window(probe)
        children = wait_for(lambda: harness.process_tree(probe.proc.pid)[1:], what="web processes")
        self.assertEqual(probe.wait(), 7)
        wait_for(lambda: not any(harness.alive(p) for p in children), 15, what="web processes to end")

if __name__ == "__main__":
    harness.main()
