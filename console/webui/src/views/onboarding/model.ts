// The onboarding wizard's pure steps: starting values, the repository check,
// which bundles are pre-ticked, and the searchable list of step 2.
import type { GlobalSettings } from "../../app/model";
import { globalTag, hasTag } from "../../lib/text";

export const onboardingSteps = [
  { step: 1, title: "连上私仓", hint: "私仓地址、IDE 与服务空闲时间" },
  { step: 2, title: "选 Global 资产", hint: "决定装到这台设备的 bundle" },
  { step: 3, title: "拉取落地", hint: "把选择写进用户环境" },
] as const;

export interface CandidateBundle {
  Name: string;
  Description?: string;
  Tags?: string[] | null;
  Enabled?: boolean;
  Vault?: string;
  [key: string]: unknown;
}

export interface CandidatesResult {
  Bundles?: CandidateBundle[] | null;
  [key: string]: unknown;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function initialOnboardingFields(settings: GlobalSettings | null) {
  const selected = texts(settings?.SelectedIDEs);
  return {
    repoUrl: text(settings?.RepoURL),
    ides: selected.length ? selected : ["cursor"],
    idleTimeout: text(settings?.ServerIdleTimeout) || "30m",
  };
}

export interface SaveSettingsAnswer {
  RepoAuthRequired?: boolean;
  ConnectError?: string;
  RepoHost?: string;
}

// The failure text when saving showed the repository cannot be reached with
// the device's credentials; null when it can.
export function repoAuthFailure(answer: SaveSettingsAnswer | null | undefined): string | null {
  const connectError = text(answer?.ConnectError);
  if (answer?.RepoAuthRequired !== true && !connectError) return null;
  const host = text(answer?.RepoHost);
  return `私仓认证失败${host ? `（${host}）` : ""}：${connectError || "需要先配置 Git 凭据"}`;
}

export function preselectedBundles(bundles: readonly CandidateBundle[]): string[] {
  const enabled = bundles.filter((b) => b.Enabled === true).map((b) => b.Name);
  if (enabled.length) return enabled;
  return bundles.filter((b) => hasTag(b.Tags, globalTag)).map((b) => b.Name);
}

export function visibleBundles(bundles: readonly CandidateBundle[], search: string): CandidateBundle[] {
  const q = search.trim().toLowerCase();
  const shown = q
    ? bundles.filter((b) => `${b.Name} ${text(b.Description)} ${texts(b.Tags).join(" ")}`.toLowerCase().includes(q))
    : [...bundles];
  const tagged = (b: CandidateBundle) => (hasTag(b.Tags, globalTag) ? 0 : 1);
  return shown.sort((a, b) => tagged(a) - tagged(b) || a.Name.localeCompare(b.Name));
}

export function latestRequires(selected: readonly string[]): Record<string, string> {
  return Object.fromEntries(selected.map((n) => [n, "latest"]));
}
