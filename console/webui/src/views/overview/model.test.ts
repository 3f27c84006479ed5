import { describe, expect, it } from "vitest";
import { lastPullView, overviewProjectBadge, overviewTiles } from "./model";

describe("overviewTiles", () => {
  it.each([
    {
      name: "a device without projects or settings",
      summary: { Projects: [], RepoConnected: false, RepoURL: "" },
      settings: { EffectiveIDEs: [], ServerIdleTimeout: "" },
      tiles: [
        ["私仓", "未连接", "未配置私仓地址", "warn"],
        ["受管项目", "0", "0 个已初始化", undefined],
        ["异常项目", "0", "没有报错的项目", undefined],
        ["Global IDE", "—", "服务空闲退出 —", undefined],
      ],
    },
    {
      name: "a connected device with one failing project",
      summary: {
        RepoConnected: true,
        RepoURL: "git@h:team/vault.git",
        Projects: [
          { Root: "/a", Initialized: true },
          { Root: "/b", Initialized: false, Error: "坏了" },
          { Root: "/c", Initialized: true, Error: "" },
        ],
      },
      settings: { EffectiveIDEs: ["cursor", "vscode"], ServerIdleTimeout: "45m" },
      tiles: [
        ["私仓", "已连接", "git@h:team/vault.git", "good"],
        ["受管项目", "3", "2 个已初始化", undefined],
        ["异常项目", "1", "打开项目查看具体原因", "bad"],
        ["Global IDE", "cursor · vscode", "服务空闲退出 45m", undefined],
      ],
    },
  ])("$name", ({ summary, settings, tiles }) => {
    expect(overviewTiles(summary, settings).map((t) => [t.label, t.value, t.detail, t.tone])).toEqual(tiles);
  });
});

describe("overviewProjectBadge", () => {
  it.each([
    [{ Root: "/x", Initialized: false, Error: "目录不存在" }, "异常"],
    [{ Root: "/x", Initialized: true }, "已初始化"],
    [{ Root: "/x" }, "待初始化"],
  ])("%o shows %s", (p, text) => {
    expect(overviewProjectBadge(p).text).toBe(text);
  });
});

describe("lastPullView", () => {
  it.each([
    { name: "a clean pull", result: { PulledCount: 3 }, badge: "完成", attention: "" },
    {
      name: "secrets skipped alone needs attention",
      result: { FailedCount: 0, SkippedReason: "", SecretsSkippedReason: "Bitwarden 未解锁" },
      badge: "需要处理",
      attention: "Bitwarden 未解锁",
    },
    {
      name: "missing projects win over the skipped reason",
      result: { MissingProjects: ["alpha"], SkippedReason: "没有订阅" },
      badge: "需要处理",
      attention:
        "“alpha” 在私仓中不存在，所以这次没有资产可拉，secrets 也同步不了。到「项目资产」页确认绑定的项目名，或先在私仓里创建它。",
    },
    {
      name: "a failure outranks attention",
      result: { FailedCount: 2, SkippedReason: "x" },
      badge: "有失败",
      attention: "x",
    },
  ])("$name", ({ result, badge, attention }) => {
    const v = lastPullView(result);
    expect([v.badge.text, v.attention]).toEqual([badge, attention]);
  });

  it("adds notes and SSH keys as secrets and counts missing numbers as 0", () => {
    expect(lastPullView({ PulledCount: 4, SecretsNoteCount: 2, SecretsSSHKeyCount: 1 })).toMatchObject({
      pulled: 4,
      secrets: 3,
      failed: 0,
    });
    expect(lastPullView(null)).toMatchObject({ pulled: 0, secrets: 0, failed: 0 });
  });
});
