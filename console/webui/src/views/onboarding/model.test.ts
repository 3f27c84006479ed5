import { describe, expect, it } from "vitest";
import {
  initialOnboardingFields,
  latestRequires,
  preselectedBundles,
  repoAuthFailure,
  visibleBundles,
  type CandidateBundle,
} from "./model";

describe("initialOnboardingFields", () => {
  it.each([
    [{}, { repoUrl: "", ides: ["cursor"], idleTimeout: "30m" }],
    [
      { RepoURL: "https://r", SelectedIDEs: ["vscode"], ServerIdleTimeout: "5m" },
      { repoUrl: "https://r", ides: ["vscode"], idleTimeout: "5m" },
    ],
    [
      { SelectedIDEs: [], ServerIdleTimeout: "" },
      { repoUrl: "", ides: ["cursor"], idleTimeout: "30m" },
    ],
  ])("%o", (settings, fields) => {
    expect(initialOnboardingFields(settings)).toEqual(fields);
  });
});

describe("repoAuthFailure", () => {
  it.each([
    [{ RepoAuthRequired: false, ConnectError: "" }, null],
    [{ RepoAuthRequired: true, ConnectError: "", RepoHost: "" }, "私仓认证失败：需要先配置 Git 凭据"],
    [{ ConnectError: "timeout", RepoHost: "" }, "私仓认证失败：timeout"],
    [{ RepoAuthRequired: true, ConnectError: "denied", RepoHost: "git.x" }, "私仓认证失败（git.x）：denied"],
  ])("%o", (answer, text) => {
    expect(repoAuthFailure(answer)).toBe(text);
  });
});

const b = (Name: string, over: Partial<CandidateBundle> = {}): CandidateBundle => ({ Name, ...over });

describe("preselectedBundles", () => {
  it.each([
    {
      name: "nothing enabled: the bundles tagged global",
      bundles: [b("a", { Tags: ["global"] }), b("b"), b("c", { Tags: ["x", "global"] })],
      picked: ["a", "c"],
    },
    {
      name: "one enabled: only that one",
      bundles: [b("a", { Tags: ["global"] }), b("b", { Enabled: true })],
      picked: ["b"],
    },
    { name: "none at all", bundles: [], picked: [] },
  ])("$name", ({ bundles, picked }) => {
    expect(preselectedBundles(bundles)).toEqual(picked);
  });
});

describe("visibleBundles", () => {
  const all = [
    b("zeta", { Tags: ["global"] }),
    b("alpha", { Description: "Shell 片段" }),
    b("beta", { Tags: ["backend"] }),
    b("gamma", { Tags: ["global"] }),
  ];
  it.each([
    ["", ["gamma", "zeta", "alpha", "beta"]],
    ["  BACKEND ", ["beta"]],
    ["shell", ["alpha"]],
    ["global", ["gamma", "zeta"]],
    ["nothing", []],
  ])("search %j", (search, names) => {
    expect(visibleBundles(all, search).map((x) => x.Name)).toEqual(names);
  });
});

it("latestRequires pins every name to latest, and nothing to an empty object", () => {
  expect(latestRequires(["a", "b"])).toEqual({ a: "latest", b: "latest" });
  expect(latestRequires([])).toEqual({});
});
