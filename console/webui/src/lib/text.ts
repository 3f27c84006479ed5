// Small text helpers shared by screens.

export function shortId(text: string | null | undefined): string {
  const t = (text ?? "").trim();
  const chars = Array.from(t);
  if (chars.length <= 8) return t;
  return `…${chars.slice(-6).join("")}`;
}

export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

export function slugOf(path: string): string {
  return baseName(path)
    .replace(/([a-z0-9])([A-Z])/g, "$1-$2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1-$2")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function toggleItem<T>(list: readonly T[], item: T): T[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}

export const globalTag = "global";

export function hasTag(tags: readonly string[] | null | undefined, tag: string): boolean {
  return (tags ?? []).includes(tag);
}

export function toggleTag(tags: readonly string[] | null | undefined, tag: string): string[] {
  return toggleItem(tags ?? [], tag);
}
