import { describe, expect, it } from "vitest";
import {
  canDelete,
  deleteKindLabel,
  deletePayload,
  deleteScopes,
  lockedPartition,
  scopeOf,
  selectable,
  type DeleteCandidate,
} from "./model";

const list: DeleteCandidate[] = [
  { Label: "r1", Partition: "remote" },
  { Label: "l1", Partition: "local" },
  { Label: "ro", Partition: "local", ReadOnly: true },
  { Label: "none" },
];

it("scopes are Global then the initialised projects; an unknown key falls back to Global", () => {
  const scopes = deleteScopes([
    { Root: "/a", Name: "a", Label: "Alpha", Initialized: true },
    { Root: "/b", Name: "b", Initialized: false },
  ]);
  expect(scopes.map((s) => [s.key, s.label, s.root, s.plane])).toEqual([
    ["global", "Global（本机）", "", "global"],
    ["/a", "Alpha", "/a", "local"],
  ]);
  expect(scopeOf(scopes, "/b").key).toBe("global");
});

it("read-only candidates are never selectable; positions stay those of the listing", () => {
  expect(selectable(list).map((s) => [s.candidate.Label, s.position])).toEqual([
    ["r1", 0],
    ["l1", 1],
    ["none", 3],
  ]);
});

describe("the partition lock and the payload", () => {
  it.each([
    { ticked: [], locked: null, mode: "remote" },
    { ticked: [1], locked: "local", mode: "local" },
    { ticked: [0, 3], locked: "remote", mode: "remote" },
    { ticked: [3], locked: "remote", mode: "remote" },
  ])("ticked $ticked", ({ ticked, locked, mode }) => {
    expect(lockedPartition(list, ticked)).toBe(locked);
    expect(deletePayload(list, ticked)).toEqual({ Items: ticked.map((i) => list[i]), Confirmed: true, Mode: mode });
  });
});

describe("canDelete", () => {
  it.each([
    [[0], "删除", true],
    [[0], " 删除 ", true],
    [[0], "删 除", false],
    [[0], "delete", false],
    [[], "删除", false],
  ])("ticked %o with %j", (ticked, text, ok) => {
    expect(canDelete(ticked, text)).toBe(ok);
  });
});

it.each([
  ["zub", "Zub 资产"],
  ["secret", "Secret"],
  ["ssh", "SSH Key"],
  ["bundle", "Bundle"],
  ["note", "note"],
])("deleteKindLabel(%s)", (kind, label) => {
  expect(deleteKindLabel(kind)).toBe(label);
});
