// Readers for loosely typed server answers: a value of another type counts as
// absent, so a view never shows "undefined" or crashes on a missing key.

export function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function flagOf(value: unknown): boolean {
  return value === true;
}

export function numberOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

export function listOf<T = Record<string, unknown>>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
