import { describe, expect, it } from "vitest";
import { canSubmit, filesOf, identityOf, submitLabel, submitPayload, type SubmitFields } from "./overrides";

const fields = (over: Partial<SubmitFields> = {}): SubmitFields => ({
  upstream: "owner/repo",
  title: "fix: a",
  mode: "issue",
  branch: "",
  ...over,
});

describe("override submission", () => {
  it.each<[string, Partial<SubmitFields>, boolean]>([
    ["issue with repository and title", {}, true],
    ["blank repository", { upstream: "  " }, false],
    ["blank title", { title: "" }, false],
    ["PR without branch", { mode: "pr" }, false],
    ["PR with a blank branch", { mode: "pr", branch: " " }, false],
    ["PR with branch", { mode: "pr", branch: "me:fix" }, true],
    ["values with blanks around them", { upstream: " o/r ", title: " t " }, true],
  ])("%s: %s", (_, over, ok) => {
    expect(canSubmit(fields(over))).toBe(ok);
  });

  it("sends everything as typed, the branch in issue mode too", () => {
    const edit = { Project: "p", Type: "skill", Name: "a" };
    const files = [{ Path: "SKILL.md", Content: "new" }];
    expect(submitPayload(edit, files, fields({ upstream: " o/r ", branch: "left:over" }))).toEqual({
      Project: "p",
      Type: "skill",
      Name: "a",
      Files: files,
      OriginRepo: " o/r ",
      Title: "fix: a",
      Mode: "issue",
      Branch: "left:over",
    });
  });

  it("names the ticket kind on the button and joins the identity", () => {
    expect(submitLabel("pr")).toBe("提交 PR 并启用覆写");
    expect(submitLabel("issue")).toBe("提交 Issue 并启用覆写");
    expect(identityOf({ Project: "p", Type: "rule", Name: "r" })).toBe("p/rule/r");
    expect(filesOf({ Files: null })).toEqual([]);
  });
});
