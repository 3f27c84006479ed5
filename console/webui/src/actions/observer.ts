import { useEffect } from "react";
import { getActiveOperation, unwrapInvoke, watchOperation } from "../ipc/commands";
import { ActionResources, OBSERVE_PREFIX, actionSpec } from "./registry";
import type { ActionStore } from "./store";
import { useActionStore } from "./provider";

export const OBSERVE_INTERVAL_MS = 1500;

// Attaches to server operations that nothing in this page follows: one started
// by another client, or one still running after a reload. Admission keeps it
// from watching an operation twice.
export function startOperationObserver(store: ActionStore, deviceId: string, roots: readonly string[]): () => void {
  const distinct = [...new Set(roots)];
  let stopped = false;
  let passing = false;

  const pass = async () => {
    if (passing || stopped) return;
    passing = true;
    try {
      for (const root of distinct) {
        if (stopped) return;
        const active = await getActiveOperation(root);
        if (stopped) return;
        if (!active?.active || !active.operationId || !active.operation) continue;
        const { operationId, operation } = active;
        const spec = actionSpec(
          `${OBSERVE_PREFIX}${deviceId}:${root || "global"}`,
          `旁观 ${operation}`,
          deviceId,
          [ActionResources.workspace(root)],
          "operation",
          `${operation} 已完成`,
        );
        void store.run(spec, async () => unwrapInvoke(await watchOperation(root, operationId, spec.key, operation)), {
          quiet: true,
        });
      }
    } catch {
      // The next pass tries again.
    } finally {
      passing = false;
    }
  };

  void pass();
  const timer = setInterval(() => void pass(), OBSERVE_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

export function useOperationObserver(deviceId: string | null | undefined, roots: readonly string[], enabled: boolean) {
  const store = useActionStore();
  const rootsKey = JSON.stringify([...new Set(roots)]);
  useEffect(() => {
    if (!enabled || !deviceId) return;
    return startOperationObserver(store, deviceId, JSON.parse(rootsKey) as string[]);
  }, [store, deviceId, rootsKey, enabled]);
}
