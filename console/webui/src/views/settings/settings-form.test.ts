import { describe, expect, it } from "vitest";
import { formFromSettings, repoAuthFailure, savePayload, settingsChanged, type SettingsForm } from "./settings-form";

const settings = {
  RepoURL: "git@host:me/zub.git",
  ServerIdleTimeout: "30m",
  SessionTimeout: "4h",
  AutoReunlockOnTimeout: true,
  DiffTool: "git",
  DiffToolName: "meld",
  SelectedIDEs: ["cursor", "vscode"],
};

describe("settings form", () => {
  it("takes the settings, with an absent diff tool as the built-in one", () => {
    expect(formFromSettings(settings)).toEqual({
      repoUrl: "git@host:me/zub.git",
      idleTimeout: "30m",
      sessionTimeout: "4h",
      autoReunlock: true,
      diffTool: "git",
      diffToolName: "meld",
      ides: ["cursor", "vscode"],
    });
    expect(formFromSettings({})).toMatchObject({ diffTool: "internal", diffToolName: "", ides: [] });
    expect(formFromSettings(null).repoUrl).toBe("");
  });

  const base = formFromSettings(settings);
  it.each<[string, Partial<SettingsForm>, boolean]>([
    ["nothing changed", {}, false],
    ["repository", { repoUrl: "https://x/y" }, true],
    ["idle timeout", { idleTimeout: "2h" }, true],
    ["session timeout", { sessionTimeout: "30m" }, true],
    ["re-unlock", { autoReunlock: false }, true],
    ["diff tool", { diffTool: "internal" }, true],
    ["diff tool name", { diffToolName: "vscode" }, true],
    ["same IDEs reordered", { ides: ["vscode", "cursor"] }, true],
    ["an IDE unticked", { ides: ["cursor"] }, true],
    ["an IDE ticked and unticked back", { ides: ["cursor", "vscode"] }, false],
  ])("%s: changed is %s", (_, patch, changed) => {
    expect(settingsChanged({ ...base, ...patch }, settings)).toBe(changed);
  });

  it("counts settings without a diff tool as unchanged against the built-in choice", () => {
    const bare = { RepoURL: "r" };
    expect(settingsChanged(formFromSettings(bare), bare)).toBe(false);
    expect(settingsChanged({ ...formFromSettings(bare), diffTool: "git" }, bare)).toBe(true);
  });

  it("compares against newer settings without resetting the form", () => {
    const form = formFromSettings(settings);
    expect(settingsChanged(form, { ...settings, SessionTimeout: "2h" })).toBe(true);
  });

  it("sends the values as typed, git with an empty name included", () => {
    const form: SettingsForm = { ...base, repoUrl: "  r  ", diffTool: "git", diffToolName: "" };
    expect(savePayload(form)).toEqual({
      RepoURL: "  r  ",
      IDEs: ["cursor", "vscode"],
      ServerIdleTimeout: "30m",
      SessionTimeout: "4h",
      AutoReunlockOnTimeout: true,
      DiffTool: "git",
      DiffToolName: "",
    });
  });

  it.each<[string, unknown, string | null]>([
    ["a clean answer", { RepoConnected: true }, null],
    ["no answer", null, null],
    ["auth required without reason", { RepoAuthRequired: true }, "私仓认证失败：需要配置 Git 凭据"],
    [
      "connect error with host",
      { ConnectError: "permission denied", RepoHost: "git.example.com" },
      "私仓认证失败（git.example.com）：permission denied",
    ],
    ["auth required with host", { RepoAuthRequired: true, RepoHost: "h" }, "私仓认证失败（h）：需要配置 Git 凭据"],
    ["auth not required, empty error", { RepoAuthRequired: false, ConnectError: "" }, null],
  ])("repository failure of %s", (_, answer, text) => {
    expect(repoAuthFailure(answer)).toBe(text);
  });
});
