// The action registry's state and decisions as pure functions: which running
// action blocks another, whether a run starts, joins or is refused, and how
// each event changes the records.
import type { OperationEvent, OperationProgress } from "../ipc/types";

export type ActionKind = "session" | "read" | "write" | "operation";
export type ActionStatus = "running" | "succeeded" | "failed";

export interface ActionSpec {
  key: string;
  label: string;
  deviceId: string;
  resources: string[];
  kind: ActionKind;
  successMessage?: string;
}

export interface ActionRecord extends ActionSpec {
  generation: number;
  status: ActionStatus;
  startedAt: number;
  events: OperationEvent[];
  operationId?: string;
  progress?: OperationProgress;
  result?: unknown;
  error?: string;
  // A run that did its work but whose outcome needs the user: its card shows
  // this text in the warning tone instead of the success message.
  warning?: string;
  finishedAt?: number;
  dismissed?: boolean;
  // A run the registry turned away: the record carries only the refusal text.
  refused?: boolean;
}

export type ActionOutcome<T = unknown> =
  | { ok: true; value: T; generation: number; warning?: string }
  | { ok: false; error: string; generation: number; blocked?: undefined }
  | { ok: false; blocked: true; error: string };

export interface RegistryState {
  // Insertion order of keys is kept: it decides which blocking record is named.
  records: Map<string, ActionRecord>;
  generations: Map<string, number>;
}

export const emptyRegistry = (): RegistryState => ({ records: new Map(), generations: new Map() });

export const MAX_EVENTS = 50;

export const ActionResources = {
  connections: "console:connections",
  consoleUpdate: "console:update",
  session: "session",
  globalWorkspace: "workspace:global",
  workspace: (root: string | null | undefined) => (root ? `workspace:${root}` : "workspace:global"),
  deviceFilesystem: "device:filesystem",
  sshHost: (host: string) => `device:${host.trim().toLowerCase()}`,
} as const;

export function actionSpec(
  key: string,
  label: string,
  deviceId: string | null | undefined,
  resources: string[],
  kind: ActionKind,
  successMessage?: string,
): ActionSpec {
  const spec: ActionSpec = { key, label, deviceId: deviceId || "console", resources, kind };
  if (successMessage !== undefined) spec.successMessage = successMessage;
  return spec;
}

// The observer's watch of an operation started elsewhere. It follows the
// device's session and never holds it: disconnect, restart and unlock end it.
export const OBSERVE_PREFIX = "observe:";
export const isObservation = (r: Pick<ActionSpec, "key">) => r.key.startsWith(OBSERVE_PREFIX);

export const refusalKey = (key: string) => `refused:${key}`;

export function conflicts(running: ActionRecord, spec: ActionSpec): boolean {
  if (running.deviceId !== spec.deviceId) return false;
  if (spec.kind === "session" && isObservation(running)) return false;
  if (running.key === spec.key) return true;
  if (running.kind === "session" || spec.kind === "session") return true;
  const shared = running.resources.some((r) => spec.resources.includes(r));
  return shared && !(running.kind === "read" && spec.kind === "read");
}

export function blockedBy(state: RegistryState, spec: ActionSpec): ActionRecord | undefined {
  for (const r of state.records.values()) {
    if (r.status === "running" && conflicts(r, spec)) return r;
  }
  return undefined;
}

export type Admission =
  | { decision: "dedupe"; record: ActionRecord }
  | { decision: "blocked"; record: ActionRecord }
  | { decision: "start"; generation: number };

export function admit(state: RegistryState, spec: ActionSpec, force = false): Admission {
  const forcedRead = force && spec.kind === "read";
  const own = state.records.get(spec.key);
  if (own?.status === "running" && !forcedRead) return { decision: "dedupe", record: own };
  for (const r of state.records.values()) {
    if (r.status !== "running" || !conflicts(r, spec)) continue;
    if (forcedRead && r.key === spec.key) continue;
    return { decision: "blocked", record: r };
  }
  return { decision: "start", generation: (state.generations.get(spec.key) ?? 0) + 1 };
}

export type RegistryChange =
  | { type: "start"; spec: ActionSpec; generation: number; at: number }
  | { type: "progress"; key: string; generation: number; event: OperationEvent; operationId?: string }
  | { type: "succeed"; key: string; generation: number; value: unknown; at: number; warning?: string }
  | { type: "fail"; key: string; generation: number; error: string; at: number }
  | { type: "dismiss"; key: string }
  | { type: "refuse"; spec: ActionSpec; error: string; at: number };

function withRecord(state: RegistryState, record: ActionRecord): RegistryState {
  const records = new Map(state.records);
  records.set(record.key, record);
  return { ...state, records };
}

function current(state: RegistryState, key: string, generation: number): ActionRecord | undefined {
  const r = state.records.get(key);
  return r && r.generation === generation ? r : undefined;
}

export function reduce(state: RegistryState, change: RegistryChange): RegistryState {
  switch (change.type) {
    case "start": {
      const generations = new Map(state.generations);
      generations.set(change.spec.key, change.generation);
      const record: ActionRecord = {
        ...change.spec,
        generation: change.generation,
        status: "running",
        startedAt: change.at,
        events: [],
      };
      let base = state;
      if (change.spec.kind === "session") {
        // Observations of a device end with its session; their late answers
        // find no record and change nothing.
        const records = new Map(state.records);
        for (const [key, r] of records) {
          if (r.deviceId === change.spec.deviceId && isObservation(r) && r.status === "running") records.delete(key);
        }
        base = { ...state, records };
      }
      return withRecord({ ...base, generations }, record);
    }
    case "refuse": {
      const key = refusalKey(change.spec.key);
      const generation = (state.records.get(key)?.generation ?? 0) + 1;
      return withRecord(state, {
        ...change.spec,
        key,
        generation,
        status: "failed",
        error: change.error,
        startedAt: change.at,
        finishedAt: change.at,
        events: [],
        refused: true,
      });
    }
    case "progress": {
      const r = current(state, change.key, change.generation);
      if (!r) return state;
      const next: ActionRecord = { ...r, events: [...r.events, change.event].slice(-MAX_EVENTS) };
      if (change.operationId) next.operationId = change.operationId;
      if (change.event.progress) next.progress = change.event.progress;
      return withRecord(state, next);
    }
    case "succeed": {
      const r = current(state, change.key, change.generation);
      if (!r) return state;
      const next: ActionRecord = { ...r, status: "succeeded", result: change.value, finishedAt: change.at };
      delete next.error;
      if (change.warning) next.warning = change.warning;
      else delete next.warning;
      return withRecord(state, next);
    }
    case "fail": {
      const r = current(state, change.key, change.generation);
      if (!r) return state;
      return withRecord(state, { ...r, status: "failed", error: change.error, finishedAt: change.at });
    }
    case "dismiss": {
      const r = state.records.get(change.key);
      if (!r) return state;
      return withRecord(state, { ...r, dismissed: true });
    }
  }
}

// An operation event for a key whose record is running becomes progress of
// that record's current run; everything else is ignored.
export function progressChange(state: RegistryState, event: OperationEvent): RegistryChange | null {
  const key = event.actionKey;
  if (!key) return null;
  const r = state.records.get(key);
  if (!r || r.status !== "running") return null;
  return { type: "progress", key, generation: r.generation, event, operationId: event.operationId };
}
