import { describe, expect, it } from "vitest";
import {
  candidatesOfProduct,
  commitBase,
  draftChanged,
  draftInvalid,
  draftOf,
  draftTotal,
  normalizeDirPath,
  offeredCandidates,
  productItemOf,
  replaceProductItems,
  savePayload,
  withoutRoot,
  withRoot,
  type ProvidesDraft,
} from "./provides-draft";

const item = (Name: string, Source = `skills/${Name}`, over = {}) => ({
  Name,
  Source,
  Type: "skill",
  Visibility: "private",
  Plane: "local",
  ...over,
});

describe("draftOf", () => {
  it.each<[string, unknown, Partial<ProvidesDraft>]>([
    ["a bare list", [item("a")], { mappings: [item("a")], root: "", isMulti: false, products: [] }],
    ["Mappings", { Mappings: [item("m")], Provides: { x: item("x") } }, { mappings: [item("m")] }],
    [
      "Provides as a list",
      { Provides: [item("l")], ProvidesRoot: "ZubAssets" },
      { mappings: [item("l")], root: "ZubAssets" },
    ],
    [
      "Provides as an object with targets",
      {
        Provides: { a: item("", "skills/a"), b: item("bee") },
        Targets: { a: ".cursor/skills/a" },
        AuthorDirs: ["skills"],
      },
      {
        mappings: [{ ...item("a", "skills/a"), Target: ".cursor/skills/a" }, item("bee")],
        authorDirs: ["skills"],
      },
    ],
    ["nothing", {}, { mappings: [], root: "", authorDirs: [], isMulti: false, projectName: "" }],
  ])("reads %s", (_, answer, expected) => {
    expect(draftOf(answer)).toMatchObject(expected);
  });

  it("reads products, an absent identity flag following the items", () => {
    const d = draftOf({
      ProjectName: "zub",
      Products: [
        { Name: "p1", Root: "p1", Provides: { a: item("a") }, Targets: { a: "t" }, Tags: ["global"] },
        { Name: "p2", Root: "p2" },
        { Name: "p3", Provides: {}, IdentityOnly: false },
      ],
    });
    expect(d.isMulti).toBe(true);
    expect(d.projectName).toBe("zub");
    expect(d.products).toEqual([
      {
        Name: "p1",
        Root: "p1",
        Tags: ["global"],
        SecretsPlane: "",
        Items: [{ ...item("a"), Target: "t" }],
        IdentityOnly: false,
      },
      { Name: "p2", Root: "p2", Tags: [], SecretsPlane: "", Items: [], IdentityOnly: true },
      { Name: "p3", Root: "", Tags: [], SecretsPlane: "", Items: [], IdentityOnly: false },
    ]);
    expect(draftTotal(d)).toBe(1);
  });
});

describe("author-directory base point", () => {
  it.each([
    [" ZubAssets/ ", "ZubAssets"],
    ["\\a\\b\\", "a/b"],
    ["//x//", "x"],
    ["", ""],
  ])("normalizes %j to %j", (text, dir) => {
    expect(normalizeDirPath(text)).toBe(dir);
  });

  const single = (root: string, ...sources: string[]) =>
    ({ ...draftOf({ ProvidesRoot: root, Provides: sources.map((s, i) => item(`n${i}`, s)) }) }) as ProvidesDraft;

  it.each<[string, ProvidesDraft, string, string, string[]]>([
    [
      "into a new base with a trailing slash",
      single("", "skills/a"),
      "ZubAssets/",
      "ZubAssets",
      ["ZubAssets/skills/a"],
    ],
    ["back to the repository root", single("ZubAssets", "ZubAssets/skills/a"), "", "", ["skills/a"]],
    ["the same base again", single("Z", "Z/skills/a", "skills/b"), "Z", "Z", ["Z/skills/a", "Z/skills/b"]],
    [
      "from one base to another",
      single("old", "old/rules/r", "elsewhere/x"),
      "new",
      "new",
      ["new/rules/r", "new/elsewhere/x"],
    ],
  ])("moves the sources %s", (_, draft, text, root, sources) => {
    const next = commitBase(draft, text);
    expect(next.root).toBe(root);
    expect(next.mappings.map((m) => m.Source)).toEqual(sources);
  });
});

describe("product edits", () => {
  const multi = (IdentityOnly: boolean | undefined, items: object) =>
    draftOf({ Products: [{ Name: "p", Provides: items, ...(IdentityOnly === undefined ? {} : { IdentityOnly }) }] });

  it.each<[string, ProvidesDraft, number, boolean]>([
    ["identity-only gains an item", multi(undefined, {}), 1, false],
    ["identity-only stays empty", multi(undefined, {}), 0, true],
    ["a product loses its last item", multi(false, { a: item("a") }), 0, false],
    ["flag set with items, list replaced", multi(true, { a: item("a") }), 2, false],
  ])("%s", (_, draft, count, identityOnly) => {
    const items = Array.from({ length: count }, (_, i) => item(`i${i}`));
    expect(replaceProductItems(draft, "p", items).products[0]).toMatchObject({
      Items: items,
      IdentityOnly: identityOnly,
    });
  });

  it("offers only candidates of the product whose source no item has, ignoring case", () => {
    const candidates = [
      { Source: "skills/x", Product: "p" },
      { Source: "skills/y", Product: "p" },
      { Source: "skills/z", Product: "q" },
      { Source: "skills/s" },
    ];
    const mine = candidatesOfProduct(candidates, "p");
    expect(offeredCandidates(mine, [item("x", "Skills/X")]).map((c) => c.Source)).toEqual(["skills/y"]);
    expect(candidatesOfProduct(candidates, "").map((c) => c.Source)).toEqual(["skills/s"]);
  });

  it("turns a candidate into a product item without its scan fields", () => {
    expect(
      productItemOf({
        Source: "s",
        Name: "n",
        Plane: "global",
        Origin: "o",
        Declared: true,
        Product: "p",
        Target: "t",
      }),
    ).toEqual({ Source: "s", Name: "n", Plane: "global", Target: "t" });
  });

  it("shows a product's items under its root and stores them without it", () => {
    expect(withRoot(item("a", "skills/a"), "p").Source).toBe("p/skills/a");
    expect(withRoot(item("a", "skills/a"), "").Source).toBe("skills/a");
    expect(withoutRoot(item("a", "p/skills/a"), "p").Source).toBe("skills/a");
    expect(withoutRoot(item("a", "q/skills/a"), "p").Source).toBe("q/skills/a");
  });
});

describe("saving", () => {
  it("writes a single list by name without targets, the later of two equal names winning", () => {
    const draft = draftOf({
      Provides: { a: item("a"), b: item("b") },
      Targets: { a: ".cursor/skills/a" },
    });
    draft.mappings.push(item("a", "skills/a2"));
    expect(savePayload(draft)).toEqual({
      ProvidesRoot: "",
      Provides: { a: item("a", "skills/a2"), b: item("b") },
    });
    expect(savePayload(draftOf([item("x")]))).toEqual({ ProvidesRoot: "", Provides: { x: item("x") } });
  });

  it("writes products with their settings and items", () => {
    const draft = draftOf({
      Products: [
        {
          Name: "p",
          Root: "p",
          Tags: ["global"],
          SecretsPlane: "local",
          Provides: { a: item("a") },
          Targets: { a: "t" },
        },
      ],
    });
    expect(savePayload(draft)).toEqual({
      Products: [
        {
          Name: "p",
          Root: "p",
          Tags: ["global"],
          SecretsPlane: "local",
          IdentityOnly: false,
          Provides: { a: item("a") },
        },
      ],
    });
  });

  it.each<[string, ProvidesDraft, boolean]>([
    ["a complete single list", draftOf([item("a")]), false],
    ["a blank source", draftOf([item("a", "  ")]), true],
    ["a blank name", draftOf([{ ...item("a"), Name: " " }]), true],
    ["a product without a name", draftOf({ Products: [{ Name: "" }] }), true],
    ["a product item without a source", draftOf({ Products: [{ Name: "p", Provides: { a: item("a", "") } }] }), true],
    ["a complete product", draftOf({ Products: [{ Name: "p", Provides: { a: item("a") } }] }), false],
  ])("%s is invalid: %s", (_, draft, invalid) => {
    expect(draftInvalid(draft)).toBe(invalid);
  });

  it("is changed only with both drafts and a difference", () => {
    const d = draftOf([item("a")]);
    expect(draftChanged(null, d)).toBe(false);
    expect(draftChanged(d, draftOf([item("a")]))).toBe(false);
    expect(draftChanged(d, draftOf([item("a", "skills/b")]))).toBe(true);
  });
});
