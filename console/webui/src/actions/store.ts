// The registry's store. Every dispatch replaces the state at once, so a run
// asked for in the same tick as another sees it, whatever React has drawn.
import { friendlyError } from "../lib/messages";
import {
  admit,
  blockedBy,
  emptyRegistry,
  progressChange,
  reduce,
  type ActionOutcome,
  type ActionRecord,
  type ActionSpec,
  type RegistryChange,
  type RegistryState,
} from "./registry";
import type { OperationEvent } from "../ipc/types";

export interface RunOptions<T = unknown> {
  force?: boolean;
  // A run nobody asked for by hand (a timer, a screen's own read): a refusal
  // is answered but not shown as a card.
  quiet?: boolean;
  // The text that a value which is not the outcome the user asked for needs
  // (a sign-in that still wants its code, an update some workspaces refused);
  // none for a plain success.
  warning?: (value: T) => string | undefined;
}

export interface ActionStore {
  getState(): RegistryState;
  subscribe(listener: () => void): () => void;
  run<T>(spec: ActionSpec, action: () => Promise<T>, options?: RunOptions<T>): Promise<ActionOutcome<T>>;
  dismiss(key: string): void;
  blockedBy(spec: ActionSpec): ActionRecord | undefined;
  handleEvent(event: OperationEvent): void;
}

export function createActionStore(now: () => number = Date.now): ActionStore {
  let state = emptyRegistry();
  const listeners = new Set<() => void>();
  const inflight = new Map<string, Promise<ActionOutcome<unknown>>>();

  const dispatch = (change: RegistryChange) => {
    const next = reduce(state, change);
    if (next === state) return;
    state = next;
    for (const l of [...listeners]) l();
  };

  const run = <T>(spec: ActionSpec, action: () => Promise<T>, options?: RunOptions<T>): Promise<ActionOutcome<T>> => {
    const decision = admit(state, spec, options?.force ?? false);
    const refuse = (error: string): Promise<ActionOutcome<T>> => {
      // A click never does nothing: the refusal shows as a card of its own.
      if (!options?.quiet) dispatch({ type: "refuse", spec, error, at: now() });
      return Promise.resolve({ ok: false, blocked: true, error });
    };
    if (decision.decision === "dedupe") {
      const held = inflight.get(spec.key);
      if (held) return held as Promise<ActionOutcome<T>>;
      return refuse(`${decision.record.label}正在执行`);
    }
    if (decision.decision === "blocked") return refuse(`需等待“${decision.record.label}”完成`);
    const generation = decision.generation;
    const key = spec.key;
    dispatch({ type: "start", spec, generation, at: now() });
    const promise = (async (): Promise<ActionOutcome<T>> => {
      try {
        const value = await action();
        const warning = options?.warning?.(value) || undefined;
        dispatch({ type: "succeed", key, generation, value, at: now(), warning });
        return warning ? { ok: true, value, generation, warning } : { ok: true, value, generation };
      } catch (e) {
        const error = friendlyError(e);
        dispatch({ type: "fail", key, generation, error, at: now() });
        return { ok: false, error, generation };
      }
    })();
    inflight.set(key, promise as Promise<ActionOutcome<unknown>>);
    // Attached before any caller's continuation, so a caller that runs the key
    // again after this settles starts a new run instead of joining this one.
    void promise.then(() => {
      if (state.records.get(key)?.generation === generation && inflight.get(key) === promise) {
        inflight.delete(key);
      }
    });
    return promise;
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    run,
    dismiss: (key) => dispatch({ type: "dismiss", key }),
    blockedBy: (spec) => blockedBy(state, spec),
    handleEvent(event) {
      const change = progressChange(state, event);
      if (change) dispatch(change);
    },
  };
}
