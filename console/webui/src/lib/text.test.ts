import { describe, expect, it } from "vitest";
import { baseName, globalTag, hasTag, shortId, slugOf, toggleItem, toggleTag } from "./text";

describe("text helpers", () => {
  it.each([
    [" abcdefgh ", "abcdefgh"],
    ["abcdefghi", "…defghi"],
    ["", ""],
    [undefined, ""],
    ["实例实例实例实例实例", "…实例实例实例"],
  ])("shortId(%s) = %s", (text, out) => {
    expect(shortId(text)).toBe(out);
  });

  it.each([
    ["a/b/", "b"],
    ["D:\\x\\y", "y"],
    ["/", "/"],
    ["plain", "plain"],
  ])("baseName(%s) = %s", (path, out) => {
    expect(baseName(path)).toBe(out);
  });

  it.each([
    ["src/MyJSONServer", "my-json-server"],
    ["Foo_Bar 2", "foo-bar-2"],
    ["/", ""],
    ["apiV2Client", "api-v2-client"],
    ["--Hello--", "hello"],
  ])("slugOf(%s) = %s", (path, out) => {
    expect(slugOf(path)).toBe(out);
  });

  it("toggleItem keeps the order of the other items", () => {
    expect(toggleItem(["a", "b", "c"], "b")).toEqual(["a", "c"]);
    expect(toggleItem(["a", "c"], "b")).toEqual(["a", "c", "b"]);
  });

  it("tags treat an absent list as empty", () => {
    expect(hasTag(undefined, globalTag)).toBe(false);
    expect(toggleTag(null, globalTag)).toEqual(["global"]);
    expect(hasTag(["global"], "global")).toBe(true);
  });
});
