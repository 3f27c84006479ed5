import { fromJson, type JsonValue } from "@bufbuild/protobuf";
import {
  CheckResultSchema,
  StatusSnapshotSchema,
  type CheckResult,
  type StatusSnapshot,
} from "../gen/quorix/api/updater/v1/updater_pb";

// The console's update answer with its check result and status decoded against
// the page's copy of the update protocol. Keys the schema does not know are
// refused, so a protocol drift shows up as an error instead of a silent blank.
export interface ConsoleUpdateView {
  currentVersion: string;
  channel: string;
  allowedChannels: string[];
  canAutoInstall: boolean;
  result: CheckResult;
  status: StatusSnapshot;
}

interface RawEnvelope {
  currentVersion?: unknown;
  channel?: unknown;
  allowedChannels?: unknown;
  canAutoInstall?: unknown;
  result?: unknown;
  status?: unknown;
}

export function toConsoleUpdateView(raw: unknown): ConsoleUpdateView {
  const env = (raw ?? {}) as RawEnvelope;
  return {
    currentVersion: typeof env.currentVersion === "string" ? env.currentVersion : "",
    channel: typeof env.channel === "string" ? env.channel : "",
    allowedChannels: Array.isArray(env.allowedChannels)
      ? env.allowedChannels.filter((c): c is string => typeof c === "string")
      : [],
    canAutoInstall: env.canAutoInstall === true,
    result: fromJson(CheckResultSchema, (env.result ?? {}) as JsonValue),
    status: fromJson(StatusSnapshotSchema, (env.status ?? {}) as JsonValue),
  };
}

export function availableUpdateVersion(view: ConsoleUpdateView | null | undefined): string {
  const kind = view?.result.kind;
  return kind?.case === "updateAvailable" ? kind.value.version : "";
}
