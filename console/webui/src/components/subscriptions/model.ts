// The subscription editor's decisions as pure functions: which items a
// workspace requires, at which pin, what the edits change, and which items a
// filter and a search let through.
import { hasTag, globalTag } from "../../lib/text";

export interface SubscriptionMember {
  Type?: string;
  Name?: string;
}

export interface SubscriptionItem {
  Name: string;
  Description?: string;
  OriginRepo?: string;
  Tags?: string[] | null;
  Members?: SubscriptionMember[] | null;
  Source?: string;
  Pin?: string;
  Home?: boolean;
  Enabled?: boolean;
  UpdateAvailable?: boolean;
  SecretsOnly?: boolean;
  OtherPlane?: boolean;
  RemoteMissing?: boolean;
  RemoteUnverified?: boolean;
  Installed?: string;
  Available?: string;
  [key: string]: unknown;
}

export interface CandidatesAnswer {
  Bundles?: SubscriptionItem[] | null;
  [key: string]: unknown;
}

export type Requires = Record<string, string>;
export type SubscriptionFilterKey = "all" | "enabled" | "official" | "tagged";

export function requiresOf(items: readonly SubscriptionItem[] | null | undefined): Requires {
  const out: Requires = {};
  for (const item of items ?? []) {
    if (item.Pin && !item.Home) out[item.Name] = item.Pin;
  }
  return out;
}

export function defaultPin(item: SubscriptionItem): string {
  return item.Pin && item.Pin !== "vault" ? item.Pin : "latest";
}

export function isFixedPin(pin: string | null | undefined): boolean {
  return !!pin && pin !== "latest" && pin !== "vault";
}

export function isRegistryItem(item: SubscriptionItem, pin: string | null | undefined): boolean {
  const p = pin ?? "";
  if (p && p !== "latest" && !p.startsWith("v")) return false;
  return item.Source === "official" || p !== "";
}

export interface RequiresDiff {
  added: string[];
  removed: string[];
  changed: string[];
  dirty: boolean;
}

export function diffRequires(saved: Requires, edited: Requires): RequiresDiff {
  const added = Object.keys(edited).filter((n) => !(n in saved));
  const removed = Object.keys(saved).filter((n) => !(n in edited));
  const changed = Object.keys(edited).filter((n) => n in saved && saved[n] !== edited[n]);
  return { added, removed, changed, dirty: added.length + removed.length + changed.length > 0 };
}

function searchText(item: SubscriptionItem): string {
  return [
    item.Name ?? "",
    item.Description ?? "",
    item.OriginRepo ?? "",
    (item.Tags ?? []).join(" "),
    (item.Members ?? []).map((m) => `${m.Type ?? ""}/${m.Name ?? ""}`).join(" "),
  ].join(" ");
}

const collator = new Intl.Collator();

export function visibleItems(
  items: readonly SubscriptionItem[],
  edited: Requires,
  filter: SubscriptionFilterKey,
  search: string,
): SubscriptionItem[] {
  const needle = search.trim().toLowerCase();
  const passes = (item: SubscriptionItem) => {
    if (filter === "enabled" && !(item.Name in edited)) return false;
    if (filter === "official" && !isRegistryItem(item, edited[item.Name])) return false;
    if (filter === "tagged" && !hasTag(item.Tags, globalTag)) return false;
    return !needle || searchText(item).toLowerCase().includes(needle);
  };
  const tagged = (item: SubscriptionItem) => (hasTag(item.Tags, globalTag) ? 0 : 1);
  return items.filter(passes).sort((a, b) => tagged(a) - tagged(b) || collator.compare(a.Name, b.Name));
}

export function bulkSelectable(visible: readonly SubscriptionItem[], plane: string): SubscriptionItem[] {
  return visible.filter((item) => !item.OtherPlane && !(plane === "local" && item.Home));
}

export function selectAll(edited: Requires, items: readonly SubscriptionItem[]): Requires {
  const next = { ...edited };
  for (const item of items) if (!(item.Name in next)) next[item.Name] = defaultPin(item);
  return next;
}

export function clearAll(edited: Requires, items: readonly SubscriptionItem[]): Requires {
  const next = { ...edited };
  for (const item of items) delete next[item.Name];
  return next;
}

export function toggleRequire(edited: Requires, item: SubscriptionItem): Requires {
  if (item.Name in edited) return clearAll(edited, [item]);
  return { ...edited, [item.Name]: defaultPin(item) };
}

// The names of the pending edits, three at most, and the count beyond them.
export function pendingNames(diff: RequiresDiff): { names: string; more: number; total: number } {
  const all = [...diff.added, ...diff.removed, ...diff.changed];
  return { names: all.slice(0, 3).join("、"), more: Math.max(0, all.length - 3), total: all.length };
}
