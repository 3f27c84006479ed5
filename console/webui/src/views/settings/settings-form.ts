// The device-configuration form of the settings view: taken from the server's
// global settings, compared with them, and turned into the save request.
import type { GlobalSettings } from "../../app/model";
import { flagOf, textOf, textsOf } from "../../lib/values";

export interface SettingsForm {
  repoUrl: string;
  idleTimeout: string;
  sessionTimeout: string;
  autoReunlock: boolean;
  diffTool: string;
  diffToolName: string;
  ides: string[];
}

// An absent diff tool means the console's own comparison.
const diffToolOf = (settings: GlobalSettings | null | undefined) => textOf(settings?.DiffTool) || "internal";

export function formFromSettings(settings: GlobalSettings | null | undefined): SettingsForm {
  return {
    repoUrl: textOf(settings?.RepoURL),
    idleTimeout: textOf(settings?.ServerIdleTimeout),
    sessionTimeout: textOf(settings?.SessionTimeout),
    autoReunlock: flagOf(settings?.AutoReunlockOnTimeout),
    diffTool: diffToolOf(settings),
    diffToolName: textOf(settings?.DiffToolName),
    ides: textsOf(settings?.SelectedIDEs),
  };
}

// The IDE lists compare joined, so the same IDEs in another order count as a
// change (the server keeps the order it is given).
export function settingsChanged(form: SettingsForm, settings: GlobalSettings | null | undefined): boolean {
  const base = formFromSettings(settings);
  return (
    form.repoUrl !== base.repoUrl ||
    form.idleTimeout !== base.idleTimeout ||
    form.sessionTimeout !== base.sessionTimeout ||
    form.autoReunlock !== base.autoReunlock ||
    form.diffTool !== base.diffTool ||
    form.diffToolName !== base.diffToolName ||
    form.ides.join(",") !== base.ides.join(",")
  );
}

// Values go out as typed; checking them is the server's job.
export function savePayload(form: SettingsForm): Record<string, unknown> {
  return {
    RepoURL: form.repoUrl,
    IDEs: form.ides,
    ServerIdleTimeout: form.idleTimeout,
    SessionTimeout: form.sessionTimeout,
    AutoReunlockOnTimeout: form.autoReunlock,
    DiffTool: form.diffTool,
    DiffToolName: form.diffToolName,
  };
}

// The save answer reports an unreachable private repository in-band; it is a
// failure of the save all the same.
export function repoAuthFailure(answer: unknown): string | null {
  const a = (answer ?? {}) as Record<string, unknown>;
  const connectError = textOf(a.ConnectError);
  if (a.RepoAuthRequired !== true && !connectError) return null;
  const host = textOf(a.RepoHost);
  return `私仓认证失败${host ? `（${host}）` : ""}：${connectError || "需要配置 Git 凭据"}`;
}
