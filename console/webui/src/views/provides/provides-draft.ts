// The provided-assets declaration of a project as the view edits it: built
// from any of the answer forms the server uses, edited as a single list or per
// product, and written back as the save request.
import { ActionResources, actionSpec } from "../../actions/registry";
import { isRecord, textOf, textsOf } from "../../lib/values";

export interface ProvideItem {
  Source?: string;
  Name?: string;
  Type?: string;
  Visibility?: string;
  Plane?: string;
  // Where the asset is installed: shown, never saved.
  Target?: string;
  [field: string]: unknown;
}

export interface Candidate extends ProvideItem {
  Origin?: string;
  Product?: string;
  Declared?: unknown;
}

export interface ProductDraft {
  Name: string;
  Root: string;
  Tags: string[];
  SecretsPlane: string;
  Items: ProvideItem[];
  IdentityOnly: boolean;
}

export interface ProvidesDraft {
  mappings: ProvideItem[];
  root: string;
  authorDirs: string[];
  products: ProductDraft[];
  isMulti: boolean;
  projectName: string;
}

export const providesSpecs = (deviceId: string, root: string) => {
  const resources = [ActionResources.workspace(root)];
  const key = (verb: string) => `provides:${verb}:${deviceId}:${root}`;
  return {
    load: actionSpec(key("load"), "加载项目提供项", deviceId, resources, "read"),
    suggest: actionSpec(key("suggest"), "扫描可提供资产", deviceId, resources, "read"),
    save: actionSpec(key("save"), "保存项目提供项", deviceId, resources, "write", "项目提供项已保存"),
  };
};

// A `Provides` object maps names to items; the name fills an item's empty
// `Name`, and `Targets` (by the same names) says where each is installed.
function itemsOfProvides(provides: unknown, targets: unknown): ProvideItem[] {
  if (Array.isArray(provides)) return provides as ProvideItem[];
  if (!isRecord(provides)) return [];
  const where = isRecord(targets) ? targets : {};
  return Object.entries(provides).map(([name, value]) => {
    const item: ProvideItem = { ...(isRecord(value) ? value : {}) };
    item.Name = textOf(item.Name) || name;
    const target = where[name];
    if (target == null) delete item.Target;
    else item.Target = target as string;
    return item;
  });
}

function mappingsOf(answer: unknown): ProvideItem[] {
  if (Array.isArray(answer)) return answer as ProvideItem[];
  if (!isRecord(answer)) return [];
  if (answer.Mappings != null) return Array.isArray(answer.Mappings) ? (answer.Mappings as ProvideItem[]) : [];
  return itemsOfProvides(answer.Provides, answer.Targets);
}

function productOf(raw: unknown): ProductDraft {
  const p = isRecord(raw) ? raw : {};
  const items = itemsOfProvides(p.Provides, p.Targets);
  return {
    Name: textOf(p.Name),
    Root: textOf(p.Root),
    Tags: textsOf(p.Tags),
    SecretsPlane: textOf(p.SecretsPlane),
    Items: items,
    IdentityOnly: p.IdentityOnly != null ? p.IdentityOnly === true : items.length === 0,
  };
}

export function draftOf(answer: unknown): ProvidesDraft {
  if (Array.isArray(answer)) {
    return {
      mappings: answer as ProvideItem[],
      root: "",
      authorDirs: [],
      products: [],
      isMulti: false,
      projectName: "",
    };
  }
  const a = isRecord(answer) ? answer : {};
  const products = Array.isArray(a.Products) ? a.Products.map(productOf) : [];
  return {
    mappings: mappingsOf(a),
    root: textOf(a.ProvidesRoot),
    authorDirs: textsOf(a.AuthorDirs),
    products,
    isMulti: products.length > 0,
    projectName: textOf(a.ProjectName),
  };
}

export function normalizeDirPath(text: string): string {
  return text
    .trim()
    .replace(/\\/g, "/")
    .replace(/^\/+|\/+$/g, "");
}

// Moving the base point moves every registered source with it: the old base
// comes off where a source starts with it, the new one goes on.
export function commitBase(draft: ProvidesDraft, text: string): ProvidesDraft {
  const from = draft.root;
  const to = normalizeDirPath(text);
  const mappings = draft.mappings.map((m) => {
    let source = textOf(m.Source);
    if (from && source.startsWith(`${from}/`)) source = source.slice(from.length + 1);
    return { ...m, Source: to ? `${to}/${source}` : source };
  });
  return { ...draft, root: to, mappings };
}

export function replaceProduct(draft: ProvidesDraft, product: ProductDraft): ProvidesDraft {
  return { ...draft, products: draft.products.map((p) => (p.Name === product.Name ? product : p)) };
}

// A product that gets items is no longer identity-only; one that loses its
// last item stays as it was.
export function replaceProductItems(draft: ProvidesDraft, name: string, items: ProvideItem[]): ProvidesDraft {
  return {
    ...draft,
    products: draft.products.map((p) =>
      p.Name === name ? { ...p, Items: items, IdentityOnly: items.length === 0 && p.IdentityOnly } : p,
    ),
  };
}

export const replaceMappings = (draft: ProvidesDraft, mappings: ProvideItem[]): ProvidesDraft => ({
  ...draft,
  mappings,
});

const blank = (v: unknown) => textOf(v).trim() === "";

export function draftInvalid(draft: ProvidesDraft): boolean {
  const badItem = (i: ProvideItem) => blank(i.Source) || blank(i.Name);
  if (draft.isMulti) return draft.products.some((p) => blank(p.Name) || p.Items.some(badItem));
  return draft.mappings.some(badItem);
}

export const draftChanged = (saved: ProvidesDraft | null, draft: ProvidesDraft | null) =>
  saved !== null && draft !== null && JSON.stringify(saved) !== JSON.stringify(draft);

export const draftTotal = (draft: ProvidesDraft) =>
  draft.isMulti ? draft.products.reduce((n, p) => n + p.Items.length, 0) : draft.mappings.length;

// By name; a later item of the same name replaces an earlier one.
function provideMap(items: readonly ProvideItem[]): Record<string, ProvideItem> {
  const out: Record<string, ProvideItem> = {};
  for (const item of items) {
    const { Target: _target, ...kept } = item;
    out[textOf(item.Name)] = kept;
  }
  return out;
}

export function savePayload(draft: ProvidesDraft): Record<string, unknown> {
  if (draft.isMulti) {
    return {
      Products: draft.products.map((p) => ({
        Name: p.Name,
        Root: p.Root,
        Tags: p.Tags,
        SecretsPlane: p.SecretsPlane,
        IdentityOnly: p.IdentityOnly,
        Provides: provideMap(p.Items),
      })),
    };
  }
  return { ProvidesRoot: draft.root || "", Provides: provideMap(draft.mappings) };
}

const sameSource = (a: unknown, b: unknown) => textOf(a).toLowerCase() === textOf(b).toLowerCase();

// A product's candidates that none of its items already provides.
export function offeredCandidates(candidates: readonly Candidate[], items: readonly ProvideItem[]): Candidate[] {
  return candidates.filter((c) => !items.some((i) => sameSource(i.Source, c.Source)));
}

export const candidatesOfProduct = (candidates: readonly Candidate[], name: string) =>
  candidates.filter((c) => textOf(c.Product) === name);

// Added to a product, a candidate drops what only describes the scan.
export function productItemOf(candidate: Candidate): ProvideItem {
  const { Origin: _origin, Declared: _declared, Product: _product, ...item } = candidate;
  return item;
}

// A product's items are shown and edited with its author directory in front.
export function withRoot(item: ProvideItem, root: string): ProvideItem {
  return root ? { ...item, Source: `${root}/${textOf(item.Source)}` } : item;
}

export function withoutRoot(item: ProvideItem, root: string): ProvideItem {
  const source = textOf(item.Source);
  return root && source.startsWith(`${root}/`) ? { ...item, Source: source.slice(root.length + 1) } : item;
}
