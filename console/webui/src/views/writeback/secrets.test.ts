import { describe, expect, it } from "vitest";
import { formatFileSize, groupSecretFiles, ownershipOf, planeBadgeOf, secretsListOf, type SecretFile } from "./secrets";

const file = (over: Partial<SecretFile> & Record<string, unknown>): SecretFile =>
  secretsListOf({ files: [{ project_rel_path: "a.env", secrets_bundle: "b", ...over }] }).files[0];

describe("groupSecretFiles", () => {
  it("orders owned groups, then the unassigned one, then the suspected orphans", () => {
    const groups = groupSecretFiles([
      file({ project_rel_path: "o.env", orphan: true, origin_repo: "git@h:z/ignored.git" }),
      file({ project_rel_path: "u.env" }),
      file({ project_rel_path: "x.env", origin_repo: " https://h/team/zeta.git " }),
      file({ project_rel_path: "y.env", origin_repo: "git@h:team/alpha.git" }),
    ]);
    expect(groups.map((g) => [g.title, g.subtitle, g.suspected])).toEqual([
      ["team/alpha", "git@h:team/alpha.git", false],
      ["team/zeta", "https://h/team/zeta.git", false],
      ["未归属", "", false],
      ["疑似孤儿", "", true],
    ]);
  });

  it("orders owners by their repository path, not by the whole address", () => {
    const groups = groupSecretFiles([
      file({ origin_repo: "https://a.example/zz/repo" }),
      file({ origin_repo: "https://b.example/aa/repo" }),
    ]);
    expect(groups.map((g) => g.title)).toEqual(["aa/repo", "zz/repo"]);
  });

  it("sorts a group's files by bundle, then by path", () => {
    const [g] = groupSecretFiles([
      file({ secrets_bundle: "b2", project_rel_path: "a" }),
      file({ secrets_bundle: "b1", project_rel_path: "z" }),
      file({ secrets_bundle: "b1", project_rel_path: "m" }),
    ]);
    expect(g.files.map((f) => `${f.secrets_bundle}:${f.project_rel_path}`)).toEqual(["b1:m", "b1:z", "b2:a"]);
  });

  it.each<[string, unknown, boolean]>([
    ["true", true, true],
    ["a truthy text", "yes", false],
    ["one", 1, false],
    ["absent", undefined, false],
  ])("orphan given as %s makes an orphan: %s", (_, orphan, expected) => {
    const [g] = groupSecretFiles([file({ orphan } as Record<string, unknown>)]);
    expect(g.suspected).toBe(expected);
  });
});

describe("secret file texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5_242_880, "5120.0 KB"],
  ])("size %d shows as %s", (n, text) => {
    expect(formatFileSize(n)).toBe(text);
  });

  it.each<[string, Partial<SecretFile>, string, string]>([
    ["an orphan with an origin", { orphan: true, identity_only: true, origin_repo: "r" }, "未归属", "warn"],
    ["identity only with an origin", { identity_only: true, origin_repo: "r" }, "仅密钥", "accent"],
    ["owned", { origin_repo: "git@h:t/r.git" }, "已归属", "good"],
    ["unknown", {}, "归属未知", "quiet"],
  ])("ownership of %s", (_, over, text, tone) => {
    expect(ownershipOf(file(over))).toMatchObject({ text, tone });
  });

  it.each([
    ["", null],
    ["global", { text: "全局平面", title: "产品声明密钥平面为 global：机器根 ~/.zub/secrets" }],
    ["local", { text: "项目平面", title: "产品声明密钥平面为 local：项目 .secrets/" }],
    ["project", { text: "项目平面", title: "产品声明密钥平面为 project：项目 .secrets/" }],
  ])("declared plane %j", (plane, badge) => {
    expect(planeBadgeOf(plane)).toEqual(badge);
  });
});

describe("secretsListOf", () => {
  it("keeps only paths and states, whatever else the server sends", () => {
    const list = secretsListOf({
      bitwarden_configured: true,
      session_active: "yes",
      skipped_reason: "r",
      notes: [{ value: "TOKEN=hunter2" }],
      files: [{ project_rel_path: "p/.env", content: "TOKEN=hunter2", value: "hunter2", local_size_bytes: 12 }],
    });
    expect(JSON.stringify(list)).not.toContain("hunter2");
    expect(list).toEqual({
      bitwarden_configured: true,
      session_active: false,
      remote_checked: false,
      skipped_reason: "r",
      files: [
        {
          project_rel_path: "p/.env",
          secrets_bundle: "",
          declared_plane: "",
          orphan: false,
          identity_only: false,
          origin_repo: "",
          remote_exists: false,
          local_exists: false,
          local_size_bytes: 12,
          local_modified_unix: 0,
        },
      ],
    });
  });
});
