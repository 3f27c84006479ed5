import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { onOperationEvent } from "../ipc/commands";
import type { ActionOutcome, ActionRecord, ActionSpec, RegistryState } from "./registry";
import { createActionStore, type ActionStore, type RunOptions } from "./store";

export interface ActionRegistry {
  state: RegistryState;
  run<T>(spec: ActionSpec, action: () => Promise<T>, options?: RunOptions<T>): Promise<ActionOutcome<T>>;
  dismiss(key: string): void;
  blockedBy(spec: ActionSpec): ActionRecord | undefined;
  store: ActionStore;
}

const RegistryContext = createContext<ActionStore | null>(null);

export function ActionProvider({ children, store }: { children?: ReactNode; store?: ActionStore }) {
  const [own] = useState(() => store ?? createActionStore());
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    onOperationEvent((e) => own.handleEvent(e)).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [own]);
  return <RegistryContext.Provider value={own}>{children}</RegistryContext.Provider>;
}

export function useActionStore(): ActionStore {
  const store = useContext(RegistryContext);
  if (!store) throw new Error("useActionRegistry 必须在 ActionProvider 内使用");
  return store;
}

export function useActionRegistry(): ActionRegistry {
  const store = useActionStore();
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return useMemo(
    () => ({ state, run: store.run, dismiss: store.dismiss, blockedBy: store.blockedBy, store }),
    [state, store],
  );
}

export function useAction(spec: ActionSpec) {
  const registry = useActionRegistry();
  const record = registry.state.records.get(spec.key);
  const blocker = registry.blockedBy(spec);
  return {
    record,
    running: record?.status === "running",
    blocked: blocker !== undefined,
    blockedBy: blocker,
    run: <T,>(action: () => Promise<T>, options?: RunOptions<T>) => registry.run(spec, action, options),
    dismiss: () => registry.dismiss(spec.key),
  };
}
