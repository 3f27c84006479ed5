// Serves the built page from dist/ on 127.0.0.1 and drives it in Debian's
// Chromium with a scripted stand-in for the native bridge.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const distDir = resolve(process.env.ZUB_WEBUI_DIST ?? join(here, "../../dist"));

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export async function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "zub-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZUB_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Serves dist/ and starts Chromium before the first test of the file that
// calls it, and closes both after its last test. `url` and `browser` are
// filled in by then.
export function pageSuite() {
  const suite = { url: "", browser: undefined };
  let server;
  before(async () => {
    server = await serveDist();
    suite.url = server.url;
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await server?.close();
  });
  return suite;
}

// Playwright's own actions already wait until their target can take them: a
// click until it is attached, visible, still, enabled (aria-disabled counts)
// and the topmost element at its click point. A key press that submits a
// form does not: a form whose submit button is disabled ignores Enter. This
// waits, without clicking, until `button` could take a click.
export const canTakeClick = (button) => button.click({ trial: true });

// The visible end of the page's own start-up work: the first render is
// marked (in the step that starts the device list, and the connect form turns
// busy before the page takes another task), the device list with its
// discovery has ended, so the form's button no longer reads busy
// ("保存并连接中…", "正在检测…", "正在部署…"), and no session work covers
// the page.
export const startUpEnded = (page) =>
  page.waitForFunction(() => {
    if (performance.getEntriesByName("zub:first-render").length === 0) return false;
    if (document.querySelector("[data-testid=busy-overlay]")) return false;
    const submit = document.querySelector("[data-testid=connection-form] button[type=submit]");
    return !(submit && /…$/.test(submit.innerText.trim()));
  });

// Installed before any page script: answers each command from the scenario.
// An entry is { values: [...] } (taken in order, then `value`), { value },
// { error: "text" } (a rejection with that plain text), { pending: true },
// { held: true } (settled later by release(command, entry)), or
// { by: "arg", cases: { value of that argument: entry } } (a per-call choice,
// e.g. by "method" for invoke_method).
function installFakeBridge(scenario) {
  const listeners = new Map();
  const calls = [];
  const t0 = performance.now();
  const state = { scenario };
  const held = new Map();
  window.__zubFake = {
    calls,
    // Settles the oldest held call of the command with an entry.
    release(command, entry) {
      const queue = held.get(command) ?? [];
      const settle = queue.shift();
      if (!settle) throw new Error(`no held call of ${command}`);
      settle(entry);
    },
    heldCount: (command) => (held.get(command) ?? []).length,
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listening: (event) => listeners.get(event)?.size ?? 0,
    set(command, entry) {
      state.scenario[command] = entry;
    },
  };
  window.__ZUB__ = {
    invoke(command, args) {
      calls.push({ command, args, t: performance.now() - t0 });
      const answer = (entry) => {
        if (!entry) return Promise.reject(`unknown command ${command}`);
        if (entry.by) return answer(entry.cases[args?.[entry.by]]);
        if (entry.pending) return new Promise(() => {});
        if (entry.held) {
          return new Promise((r) => {
            if (!held.has(command)) held.set(command, []);
            held.get(command).push(r);
          }).then(answer);
        }
        if (entry.error !== undefined) return Promise.reject(entry.error);
        const value = entry.values && entry.values.length ? entry.values.shift() : entry.value;
        return new Promise((r) => setTimeout(() => r(value === undefined ? null : value), entry.delayMs ?? 0));
      };
      return answer(state.scenario[command]);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}

export async function openPage(browser, url, scenario) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installFakeBridge, scenario);
  await page.goto(url);
  return { page, errors, calls: () => page.evaluate(() => window.__zubFake.calls) };
}

export const envelope = {
  currentVersion: "1.13.99",
  channel: "stable",
  allowedChannels: ["stable", "dev"],
  canAutoInstall: false,
  result: { upToDate: { sequence: "4" } },
  status: { lastResult: "LAST_RESULT_UP_TO_DATE", sidecar: { ipc: 3, version: "0.1.0" } },
};

export function baseScenario(extra = {}) {
  return {
    check_console_update: { value: envelope },
    list_connections: { value: [] },
    discover_connections: { value: [] },
    take_open_intent: { value: null },
    get_active_operation: { value: { active: false } },
    ...extra,
  };
}

// A saved device as list_connections and save_connection carry it.
export const connection = (id, over = {}) => ({
  id,
  label: `设备 ${id}`,
  kind: "remote",
  host: "127.0.0.1",
  port: 47653,
  ssh_host: "",
  ssh_user: "",
  tls: false,
  tls_server_name: "",
  auth_email: "",
  password_saved: false,
  ...over,
});

// The devices the console finds saved and running at start-up.
export const savedDevices = (...devices) => ({
  list_connections: { value: devices },
  discover_connections: { value: devices },
});
