// What the connect form can do with an SSH target, from the draft and the last
// probe of it: probe again, deploy (with or without a typed confirmation), or
// save and connect.
import type { ConnectProbe, SavedConnection } from "../../ipc/types";

export type FormAction = "deploy" | "probe" | "save";

export interface DeployState {
  target: string;
  needsDeploy: boolean;
  firstDeploy: boolean;
  canDeploy: boolean;
  blocked: boolean;
  action: FormAction;
}

export function deployState(
  draft: Pick<SavedConnection, "kind" | "ssh_host">,
  probe: ConnectProbe | null | undefined,
  confirm: string,
): DeployState {
  const target = draft.ssh_host.trim();
  const ssh = draft.kind === "ssh";
  const blocked = (probe?.Blockers?.length ?? 0) > 0;
  const needsDeploy = ssh && !!probe?.Reachable && !probe.ListenReady;
  const firstDeploy = needsDeploy && !probe?.ZubInstalled;
  const canDeploy = needsDeploy && !!probe?.Supported && !blocked && (!firstDeploy || confirm.trim() === target);
  let action: FormAction = "save";
  if (ssh && !probe?.ListenReady) action = needsDeploy && !blocked ? "deploy" : "probe";
  return { target, needsDeploy, firstDeploy, canDeploy, blocked, action };
}
