// Renders a view inside its own action registry, answered by a fake bridge.
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { ActionProvider } from "../actions/provider";
import { createActionStore } from "../actions/store";
import { setTransport } from "../ipc/transport";
import { FakeTransport } from "./fake-transport";

// `answers` sets the bridge's handlers before the view mounts, for views that
// call the server as soon as they show.
export function renderView(view: ReactElement, answers?: (fake: FakeTransport) => void) {
  const fake = new FakeTransport();
  setTransport(fake);
  answers?.(fake);
  const store = createActionStore();
  const utils = render(<ActionProvider store={store}>{view}</ActionProvider>);
  const methodCalls = (name: string) =>
    fake.calls.filter((c) => c.args.method === name || c.args.operation === name).map((c) => c.args);
  return { fake, store, methodCalls, ...utils };
}

// An invoke_method answer of the server's JSON result.
export const answer = (result: unknown) => ({ result_json: JSON.stringify(result), error: "" });
