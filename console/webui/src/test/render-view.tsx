// Renders a view inside its own action registry, as the page does, against
// a fake bridge.
import { cleanup, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach } from "vitest";
import { ActionProvider } from "../actions/provider";
import { createActionStore } from "../actions/store";
import { setTransport } from "../ipc/transport";
import { FakeTransport } from "./fake-transport";
import { ServerAnswers } from "./server-answers";

export function renderWithRegistry(ui: ReactElement) {
  const store = createActionStore();
  const result = render(<ActionProvider store={store}>{ui}</ActionProvider>);
  return { store, ...result };
}

// A fresh fake bridge with a stand-in server's answers for every test of the
// calling file; read `fake` and `server` inside the tests.
export function useFakeServer() {
  const env = {} as { fake: FakeTransport; server: ServerAnswers };
  beforeEach(() => {
    env.fake = new FakeTransport();
    setTransport(env.fake);
    env.server = new ServerAnswers(env.fake, {});
  });
  afterEach(() => {
    cleanup();
    setTransport(null);
  });
  return env;
}

// A view with a fresh fake bridge of its own; `answers` sets the bridge's
// handlers before the view mounts, for views that call the server as soon as
// they show.
export function renderView(view: ReactElement, answers?: (fake: FakeTransport) => void) {
  const fake = new FakeTransport();
  setTransport(fake);
  answers?.(fake);
  const utils = renderWithRegistry(view);
  const methodCalls = (name: string) =>
    fake.calls.filter((c) => c.args.method === name || c.args.operation === name).map((c) => c.args);
  return { fake, methodCalls, ...utils };
}

// An invoke_method answer of the server's JSON result.
export const answer = (result: unknown) => ({ result_json: JSON.stringify(result), error: "" });
