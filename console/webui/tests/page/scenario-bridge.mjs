// A scripted bridge that answers the page's server calls from a fake Zub
// server scenario (testing/scenarios/*.json), the same file the real console
// is tested with: methods and operations by name, chosen by project root or
// payload value, in order with the last answer repeating.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { connection, envelope } from "./harness.mjs";

const scenarios = fileURLToPath(new URL("../../../../testing/scenarios/", import.meta.url));

export function loadScenario(name) {
  return JSON.parse(readFileSync(join(scenarios, `${name}.json`), "utf8"));
}

export const remoteDevice = connection("lab", {
  label: "实验室工作站",
  auth_email: "lin@example.com",
  password_saved: true,
});

// Runs in the page before its scripts. `commands` answers the console's own
// commands ({ value } or { error }); server calls go through the scenario.
function installScenarioBridge({ script, commands }) {
  const listeners = new Map();
  const calls = [];
  const counters = new Map();
  const held = new Map();
  const emit = (event, payload) => {
    for (const h of [...(listeners.get(event) ?? [])]) h(payload);
  };
  const statusText = (code, message) =>
    `status: ${code}, message: ${JSON.stringify(message)}, details: [], metadata: {}`;
  const routeKey = (replies, root, payload) => {
    if (!("by_payload" in replies)) return root;
    const v = payload?.[replies.by_payload];
    return v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v);
  };
  const take = (table, name, root, payload) => {
    const entry = script[table]?.[name];
    let list = null;
    let counter = `${table}\n${name}`;
    if (Array.isArray(entry)) list = entry;
    else if (entry && typeof entry === "object") {
      for (const key of [routeKey(entry, root, payload), "*"]) {
        if (Array.isArray(entry[key])) {
          list = entry[key];
          counter += `\n${key}`;
          break;
        }
      }
    }
    if (!list || list.length === 0) return null;
    const n = counters.get(counter) ?? 0;
    counters.set(counter, n + 1);
    return list[Math.min(n, list.length - 1)];
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let operations = 0;

  async function server(command, args) {
    const payload = JSON.parse(args.payloadJson || "{}");
    if (command === "invoke_method") {
      const reply = take("methods", args.method, args.projectRoot, payload);
      if (!reply) throw statusText("Unimplemented", `未知服务方法 ${args.method}`);
      if (reply.hold) await new Promise((r) => held.set(args.method, r));
      if (reply.delay_ms) await sleep(reply.delay_ms);
      if (reply.error) throw statusText("Unknown", reply.error);
      return { error: "", result_json: "result" in reply ? JSON.stringify(reply.result) : "" };
    }
    const reply = take("operations", args.operation, args.projectRoot, payload);
    if (!reply) throw statusText("Unimplemented", `未知操作 ${args.operation}`);
    const operationId = reply.operation_id ?? `op-${++operations}`;
    if (reply.hold) await new Promise((r) => held.set(args.operation, r));
    for (const e of reply.events ?? []) {
      if (e.delay_ms) await sleep(e.delay_ms);
      const { delay_ms: _, ...event } = e;
      emit("operation-event", {
        level: "info",
        scope: "",
        timeUnixMs: Date.now(),
        progress: null,
        ...event,
        operationId,
        actionKey: args.actionKey,
        projectRoot: args.projectRoot,
        operation: args.operation,
      });
    }
    return { error: reply.error ?? "", result_json: "result" in reply ? JSON.stringify(reply.result) : "" };
  }

  window.__zubFake = {
    calls,
    emit,
    listening: (event) => listeners.get(event)?.size ?? 0,
    set(command, entry) {
      commands[command] = entry;
    },
    // Lets a held method or operation answer.
    release(name) {
      held.get(name)?.();
      held.delete(name);
    },
  };
  window.__ZUB__ = {
    invoke(command, args) {
      calls.push({ command, args });
      if (command === "invoke_method" || command === "run_operation") return server(command, args);
      const entry = commands[command];
      if (!entry) return Promise.reject(`unknown command ${command}`);
      if (entry.error !== undefined) return Promise.reject(entry.error);
      const value = entry.values && entry.values.length ? entry.values.shift() : entry.value;
      return Promise.resolve(value === undefined ? null : value);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}

// Opens the page connected to the scenario's device: a saved remote device
// with its password kept, connected at start-up and already unlocked.
export async function openScenarioPage(browser, url, script, { viewport, commands = {} } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installScenarioBridge, {
    script,
    commands: {
      check_console_update: { value: envelope },
      list_connections: { value: [remoteDevice] },
      discover_connections: { value: [remoteDevice] },
      take_open_intent: { value: null },
      get_active_operation: { value: { active: false } },
      connect_target: {
        value: { version: script.version ?? "1.13.99", instance_id: "fake-zub-server", unlocked: true },
      },
      ...commands,
    },
  });
  await page.addInitScript(() => localStorage.setItem("zub:last-connection-id", "lab"));
  await page.goto(url);
  return {
    page,
    errors,
    calls: () => page.evaluate(() => window.__zubFake.calls),
    serverCalls: async (name) =>
      (await page.evaluate(() => window.__zubFake.calls)).filter(
        (c) =>
          (c.command === "invoke_method" && c.args.method === name) ||
          (c.command === "run_operation" && c.args.operation === name),
      ),
  };
}
