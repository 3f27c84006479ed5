import { describe, expect, it } from "vitest";
import {
  friendlyError,
  isServerTooOld,
  pullIssues,
  pullSummary,
  repoPathFromUrl,
  uniqueTrimmed,
  versionTransition,
} from "./messages";

const tooOld = (name: string, text: string) =>
  `目标 zub-server 版本较旧，不认识「${name}」。在设置里重启服务后重连即可加载新版本。原始错误：${text}`;

describe("friendlyError", () => {
  it.each([
    ['status: Unknown, message: "未知服务方法: \\"list_secrets\\""', "list_secrets"],
    ['status: Unknown, message: "未知服务方法：\\"list_secrets\\""', "list_secrets"],
    ["未知服务方法 list_secrets", "list_secrets"],
    ['未知操作 "update_official"', "update_official"],
    ["未知操作：pull.v2-x", "pull.v2-x"],
    ['message: "未知服务方法\\\\\\"a_b\\\\\\""', "a_b"],
  ])("rewrites an unknown name in %s", (text, name) => {
    const shown = friendlyError(text);
    expect(shown).toBe(tooOld(name, text));
    expect(isServerTooOld(shown)).toBe(true);
  });

  it.each([
    ["连接失败", "连接失败"],
    ["未知服务方法", "未知服务方法"],
    ["未知服务方法：「x」", "未知服务方法：「x」"],
  ])("leaves %s unchanged", (text, shown) => {
    expect(friendlyError(text)).toBe(shown);
    expect(isServerTooOld(text)).toBe(false);
  });

  it("reads the message of an error object and stringifies anything else", () => {
    expect(friendlyError(new Error("boom"))).toBe("boom");
    expect(friendlyError(42)).toBe("42");
    expect(friendlyError(new Error("未知操作 pull"))).toBe(tooOld("pull", "未知操作 pull"));
  });
});

describe("pull summaries", () => {
  it("uniqueTrimmed drops blanks, repeats and non-texts in first-seen order", () => {
    expect(uniqueTrimmed([" a", "b", "a ", "", "  ", null, undefined, "c"])).toEqual(["a", "b", "c"]);
    expect(uniqueTrimmed(undefined)).toEqual([]);
  });

  it("pullIssues joins the lists and treats absent ones as empty", () => {
    expect(
      pullIssues({ MissingProjects: ["p"], MissingBundles: ["b", "p"], NonFatalWarnings: ["w"], McpReload: [" m "] }),
    ).toEqual({ missing: ["p", "b"], warnings: ["w"], mcpReload: ["m"] });
  });

  it("without missing names passes warnings and the skip reason through", () => {
    expect(pullSummary({ ValidationWarnings: ["w1"], SkippedReason: "已是最新" })).toEqual({
      headline: "",
      missing: [],
      warnings: ["w1"],
      mcpReload: [],
      skipped: "已是最新",
    });
    expect(pullSummary(null).skipped).toBe("");
  });

  it("with missing names builds the headline and drops the warnings about them", () => {
    const s = pullSummary({
      MissingProjects: ["alpha", " alpha ", "beta"],
      ValidationWarnings: ["项目 alpha 不存在", "项目 gamma 不存在", "alpha 很慢"],
      SkippedReason: "ignored",
      McpReload: ["x"],
    });
    expect(s.headline).toBe(
      "“alpha”、“beta” 在私仓中不存在，所以这次没有资产可拉，secrets 也同步不了。到「项目资产」页确认绑定的项目名，或先在私仓里创建它。",
    );
    expect(s.missing).toEqual([]);
    expect(s.warnings).toEqual(["项目 gamma 不存在", "alpha 很慢"]);
    expect(s.skipped).toBe("");
    expect(s.mcpReload).toEqual(["x"]);
  });
});

describe("repoPathFromUrl", () => {
  it.each([
    ["git@host.example:team/repo.git", "team/repo"],
    ["https://host.example/team/repo", "team/repo"],
    ["https://host.example/team/repo.git ", "team/repo"],
    ["https://host.example/", "https://host.example/"],
    ["repo", "repo"],
    ["", ""],
    [undefined, ""],
    [".git", ""],
  ])("%s gives %s", (url, path) => {
    expect(repoPathFromUrl(url)).toBe(path);
  });
});

describe("versionTransition", () => {
  it.each([
    ["1.2", " 1.2 ", "1.2"],
    ["", "1.3", "未安装 → 1.3"],
    ["1.2", "1.3", "1.2 → 1.3"],
    ["1.2", "", "1.2 → 不可用"],
    ["", "", "—"],
    [undefined, null, "—"],
  ])("%s and %s give %s", (a, b, text) => {
    expect(versionTransition(a, b)).toBe(text);
  });
});
