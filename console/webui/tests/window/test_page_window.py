"""The page in the real console window: start-up with no server, and the
"--unlock-local" open intent of a second launch drained by the page.

Runs on the window harness of e2e/ (private Xvfb, session bus, WebKitWebDriver).
"""

import json
import os
import sys

sys.path.insert(0, os.environ.get("ZUB_E2E_DIR", os.path.join(os.path.dirname(__file__), "../../../../e2e")))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

# Records the page's native calls and their answers from now on. The bridge
# looks its channel's postMessage up at every call, so wrapping it catches
# everything the page sends after this runs.
RECORD_CALLS = """
const channel = window.webkit.messageHandlers.zub;
const post = channel.postMessage.bind(channel);
window.__calls = [];
channel.postMessage = (message) => {
  const call = JSON.parse(message);
  const entry = { command: call.command, args: call.args, reply: null };
  window.__calls.push(entry);
  return post(message).then((text) => { entry.reply = JSON.parse(text); return text; });
};
"""


class PageWindowTest(harness.WindowTest):
    def calls(self, driver):
        return driver.execute("return window.__calls")

    def test_start_up_without_a_server_lands_on_the_connect_screen(self):
        driver = self.open_page()
        wait_for(lambda: driver.execute("return !!document.querySelector('[data-testid=screen-connect]')"),
                 what="the connect screen")
        crumbs = driver.execute("return document.querySelector('nav[aria-label=\"位置\"]').innerText")
        self.assertEqual(crumbs.split(), ["Zub", "Console", "设备"])
        # The first update check ran: its answer or its error reached the panel.
        wait_for(lambda: driver.execute(
            "const p = document.querySelector('[data-testid=console-update-panel]');"
            "return p && /当前 |自动检查失败/.test(p.innerText)"), what="the first update check")
        # The device list action ran and finished, one way or the other.
        self.wait_start_up(driver)
        rendered = driver.execute(
            "const m = performance.getEntriesByName('zub:first-render')[0]; return m ? m.startTime : null")
        self.assertIsNotNone(rendered)
        print(f"navigation to first render: {rendered:.0f} ms", file=sys.stderr)
        # The page drained the (empty) queue and listens for later intents.
        self.assertEqual(driver.invoke("take_open_intent"), {"ok": None})

    def test_first_launch_unlock_local_is_drained_at_start_up(self):
        driver = self.open_page("--unlock-local")
        # The page's start-up drain sends its take_open_intent before it marks
        # the first render; native calls are answered in order, so a take sent
        # after the mark must find the queue already empty.
        wait_for(lambda: driver.execute("return performance.getEntriesByName('zub:first-render').length > 0"),
                 what="the first render")
        self.assertEqual(driver.invoke("take_open_intent"), {"ok": None})

    def test_second_launch_unlock_local_is_drained_by_the_page(self):
        driver = self.open_page()
        wait_for(lambda: driver.execute("return !!document.querySelector('[data-testid=screen-connect]')"),
                 what="the connect screen")
        # The start-up's own device list has ended, so the calls recorded
        # from here on are the drain's.
        self.wait_start_up(driver)
        driver.execute(RECORD_CALLS)
        status, output = self.run_console("--unlock-local")
        self.assertEqual(status, 0, output)
        # The drain lists the saved connections and starts the local connect
        # (the built-in local record when none is saved or the list fails).
        wait_for(lambda: any(c["command"] == "connect_target" for c in self.calls(driver)),
                 what="the local connect")
        calls = self.calls(driver)
        names = [c["command"] for c in calls]
        self.assertEqual(names[:2], ["take_open_intent", "list_connections"])
        self.assertEqual(calls[0]["reply"], {"ok": True, "value": "unlock-local"})
        connect = next(c for c in calls if c["command"] == "connect_target")
        self.assertEqual(connect["args"]["kind"], "local")
        # The connect runs as the session action of the local device; its card
        # shows while it runs and after it fails.
        wait_for(lambda: driver.execute(
            "return !!document.querySelector('[data-action-key=\"session:connect:local\"]')"
            " || !!document.querySelector('[data-testid=screen-unlock]')"), what="the connect action")
        # Nothing is left in the queue: the page took the intent.
        self.assertEqual(driver.invoke("take_open_intent"), {"ok": None})
        print("page calls: " + json.dumps([c["command"] for c in self.calls(driver)]), file=sys.stderr)


if __name__ == "__main__":
    harness.main()
