import { describe, expect, it } from "vitest";
import {
  bulkSelectable,
  defaultPin,
  diffRequires,
  isFixedPin,
  isRegistryItem,
  pendingNames,
  requiresOf,
  toggleRequire,
  visibleItems,
  type SubscriptionItem,
} from "./model";

const item = (Name: string, over: Partial<SubscriptionItem> = {}): SubscriptionItem => ({ Name, ...over });

describe("subscription decisions", () => {
  it("the saved map holds pinned items, vault included, and never the home item", () => {
    expect(
      requiresOf([
        item("a", { Pin: "vault" }),
        item("b", { Pin: "v1.2.0" }),
        item("c"),
        item("d", { Pin: "latest", Home: true }),
      ]),
    ).toEqual({ a: "vault", b: "v1.2.0" });
  });

  it.each([
    ["", "latest"],
    ["vault", "latest"],
    ["latest", "latest"],
    ["v2.0.1", "v2.0.1"],
  ])("defaultPin of an item pinned %j is %s", (Pin, out) => {
    expect(defaultPin(item("x", { Pin }))).toBe(out);
    expect(toggleRequire({}, item("x", { Pin }))).toEqual({ x: out });
  });

  it.each([
    ["", false],
    ["latest", false],
    ["vault", false],
    ["v1", true],
    ["1.2.0", true],
  ])("pin %j fixed: %s", (pin, fixed) => {
    expect(isFixedPin(pin)).toBe(fixed);
  });

  it.each([
    ["ticked latest, any source", "", "latest", true],
    ["ticked vault", "", "vault", true],
    ["ticked v-version", "", "v1.0.0", true],
    ["ticked bare version", "official", "1.2.0", false],
    ["unticked official", "official", "", true],
    ["unticked other", "git", "", false],
  ])("registry item: %s", (_name, Source, pin, out) => {
    expect(isRegistryItem(item("x", { Source }), pin)).toBe(out);
  });

  it("diff names added, removed and changed; four pending name three and the total", () => {
    const d = diffRequires({ a: "latest", b: "latest", c: "v1" }, { a: "latest", c: "latest", x: "latest", y: "v2" });
    expect(d).toEqual({ added: ["x", "y"], removed: ["b"], changed: ["c"], dirty: true });
    expect(pendingNames(d)).toEqual({ names: "x、y、b", more: 1, total: 4 });
    expect(diffRequires({ a: "vault" }, { a: "vault" }).dirty).toBe(false);
  });

  const items = [
    item("zeta", { Tags: ["global"] }),
    item("beta", { Description: "Formatter", Members: [{ Type: "skill", Name: "fmt" }] }),
    item("alpha", { Source: "official", OriginRepo: "https://git.example/team/alpha.git" }),
    item("home", { Home: true }),
    item("far", { OtherPlane: true }),
  ];
  it.each([
    ["all", "", { beta: "latest" }, ["zeta", "alpha", "beta", "far", "home"]],
    ["enabled", "", { beta: "latest" }, ["beta"]],
    ["official", "", { beta: "latest" }, ["alpha", "beta"]],
    ["tagged", "", {}, ["zeta"]],
    ["all", " SKILL/FMT ", {}, ["beta"]],
    ["all", "team/alpha", {}, ["alpha"]],
    ["all", "formatter", {}, ["beta"]],
    ["tagged", "beta", {}, []],
  ] as const)("filter %s, search %j", (filter, search, edited, names) => {
    expect(visibleItems(items, edited, filter, search).map((i) => i.Name)).toEqual(names);
  });

  it("bulk selection skips other-plane items, and home items in a project", () => {
    expect(bulkSelectable(items, "local").map((i) => i.Name)).toEqual(["zeta", "beta", "alpha"]);
    expect(bulkSelectable(items, "global").map((i) => i.Name)).toEqual(["zeta", "beta", "alpha", "home"]);
  });
});
