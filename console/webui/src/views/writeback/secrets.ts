// The secrets inventory's data: a list_secrets answer cut down to paths and
// states, and its files grouped by owner. Secret contents are never read: the
// answer is rebuilt from the listed fields only, so nothing else a server
// sends can reach the page's state, the screen or a log.
import { repoPathFromUrl } from "../../lib/messages";
import { flagOf, isRecord, listOf, numberOf, textOf } from "../../lib/values";

export interface SecretFile {
  project_rel_path: string;
  secrets_bundle: string;
  declared_plane: string;
  orphan: boolean;
  identity_only: boolean;
  origin_repo: string;
  remote_exists: boolean;
  local_exists: boolean;
  local_size_bytes: number;
  local_modified_unix: number;
}

export interface SecretsList {
  bitwarden_configured: boolean;
  session_active: boolean;
  remote_checked: boolean;
  skipped_reason: string;
  files: SecretFile[];
}

function secretFileOf(raw: unknown): SecretFile {
  const f = isRecord(raw) ? raw : {};
  return {
    project_rel_path: textOf(f.project_rel_path),
    secrets_bundle: textOf(f.secrets_bundle),
    declared_plane: textOf(f.declared_plane),
    // Only `true` marks an orphan, not any other truthy value.
    orphan: f.orphan === true,
    identity_only: flagOf(f.identity_only),
    origin_repo: textOf(f.origin_repo),
    remote_exists: flagOf(f.remote_exists),
    local_exists: flagOf(f.local_exists),
    local_size_bytes: numberOf(f.local_size_bytes),
    local_modified_unix: numberOf(f.local_modified_unix),
  };
}

export function secretsListOf(answer: unknown): SecretsList {
  const a = isRecord(answer) ? answer : {};
  return {
    bitwarden_configured: flagOf(a.bitwarden_configured),
    session_active: flagOf(a.session_active),
    remote_checked: flagOf(a.remote_checked),
    skipped_reason: textOf(a.skipped_reason),
    files: listOf<unknown>(a.files).map(secretFileOf),
  };
}

export interface SecretGroup {
  key: string;
  title: string;
  subtitle: string;
  suspected: boolean;
  files: SecretFile[];
}

const ORPHAN = "__orphan__";
const UNASSIGNED = "__unassigned__";

const rankOf = (key: string) => (key === ORPHAN ? 2 : key === UNASSIGNED ? 1 : 0);

export function groupSecretFiles(files: readonly SecretFile[]): SecretGroup[] {
  const groups = new Map<string, SecretGroup>();
  for (const file of files) {
    const orphan = file.orphan === true;
    const origin = (file.origin_repo ?? "").trim();
    const key = orphan ? ORPHAN : origin || UNASSIGNED;
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        title: orphan ? "疑似孤儿" : origin ? repoPathFromUrl(origin) : "未归属",
        subtitle: orphan ? "" : origin,
        suspected: orphan,
        files: [],
      };
      groups.set(key, group);
    }
    group.files.push(file);
  }
  const sorted = [...groups.values()].sort((a, b) => rankOf(a.key) - rankOf(b.key) || a.title.localeCompare(b.title));
  for (const g of sorted) {
    g.files.sort(
      (a, b) =>
        a.secrets_bundle.localeCompare(b.secrets_bundle) || a.project_rel_path.localeCompare(b.project_rel_path),
    );
  }
  return sorted;
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  return `${(bytes / 1024).toFixed(1)} KB`;
}

export type OwnershipTone = "warn" | "accent" | "good" | "quiet";

// The first that applies: orphan, identity only, owned, unknown.
export function ownershipOf(file: SecretFile): { text: string; tone: OwnershipTone; title: string } {
  if (file.orphan === true) {
    return { text: "未归属", tone: "warn", title: "registry 里查无此产品；删除前先确认它真的不再被使用" };
  }
  if (file.identity_only) {
    return {
      text: "仅密钥",
      tone: "accent",
      title: "registry 里有产品身份但无 Git 资产；密钥留在 Bitwarden 同名 folder",
    };
  }
  if (file.origin_repo) return { text: "已归属", tone: "good", title: file.origin_repo };
  return { text: "归属未知", tone: "quiet", title: "registry 不可达或产品未发布，暂无归属信息" };
}

export function planeBadgeOf(plane: string): { text: string; title: string } | null {
  if (!plane) return null;
  const global = plane === "global";
  return {
    text: global ? "全局平面" : "项目平面",
    title: `产品声明密钥平面为 ${plane}：${global ? "机器根 ~/.zub/secrets" : "项目 .secrets/"}`,
  };
}
