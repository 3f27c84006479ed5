// The secrets inventory card: where each secret file of a workspace lands and
// in which state it is, fetched only when asked. Never a secret's content.
import { KeyRound } from "lucide-react";
import { ActionResources, actionSpec } from "../../actions/registry";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Card, CardBody, CardHeader } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState, Notice } from "../../components/ui/blocks";
import { cn } from "../../lib/cn";
import { callMethod } from "../../ipc/commands";
import type { WorkspacePlane } from "../../ipc/types";
import {
  formatFileSize,
  groupSecretFiles,
  ownershipOf,
  planeBadgeOf,
  secretsListOf,
  type SecretFile,
  type SecretsList,
} from "./secrets";

export const secretsSpec = (deviceId: string, root: string, scopeKey: string) =>
  actionSpec(
    `secrets:list:${deviceId}:${scopeKey}`,
    "列出密钥清单",
    deviceId,
    [ActionResources.workspace(root)],
    "read",
  );

// The answer is cut down to paths and states before it becomes the action's
// value, so the registry's record holds no more than the card shows.
export async function listSecrets(root: string, plane: WorkspacePlane, actionKey: string): Promise<SecretsList> {
  return secretsListOf(await callMethod("list_secrets", root, plane, { IncludeRemote: true }, actionKey));
}

function SecretFileRow({ file }: { file: SecretFile }) {
  const plane = planeBadgeOf(file.declared_plane);
  const owner = ownershipOf(file);
  return (
    <li className="flex flex-wrap items-center gap-x-2 gap-y-1 py-1.5 text-[12px]" data-testid="secret-file">
      <span className="min-w-0 font-mono break-all text-ink">{file.project_rel_path}</span>
      <Badge tone="quiet" className="font-mono">
        {file.secrets_bundle}
      </Badge>
      {plane && (
        <Badge tone="quiet" title={plane.title}>
          {plane.text}
        </Badge>
      )}
      <Badge tone={owner.tone} title={owner.title}>
        {owner.text}
      </Badge>
      {file.remote_exists && <Badge tone="good">远端</Badge>}
      {file.local_exists ? (
        <span className="text-faint">
          {formatFileSize(file.local_size_bytes)}
          {file.local_modified_unix !== 0 && ` · ${new Date(file.local_modified_unix * 1000).toLocaleString()}`}
        </span>
      ) : (
        <Badge tone="warn">未落地</Badge>
      )}
    </li>
  );
}

export interface SecretsInventoryProps {
  deviceId: string;
  root: string;
  plane: WorkspacePlane;
  scopeKey: string;
  data: SecretsList | null;
  onLoaded: (list: SecretsList) => void;
}

export function SecretsInventory({ deviceId, root, plane, scopeKey, data, onLoaded }: SecretsInventoryProps) {
  const spec = secretsSpec(deviceId, root, scopeKey);
  const groups = data ? groupSecretFiles(data.files) : [];
  return (
    <Card data-testid="secrets-inventory">
      <CardHeader
        title="密钥清单"
        description="只显示落地路径与状态，不显示也不记录任何正文。清单以 Bitwarden 的 Note 列表为准；归属与密钥平面均来自 registry 快照。"
      />
      <CardBody className="flex flex-col gap-3">
        <div className="flex flex-wrap items-center gap-3">
          <ActionButton
            spec={spec}
            variant="outline"
            runningLabel="读取中…"
            action={() => listSecrets(root, plane, spec.key)}
            onSuccess={onLoaded}
          >
            <KeyRound aria-hidden className="size-4" />
            列出密钥
          </ActionButton>
          <span className="text-[12px] text-faint">需要已认证的 Bitwarden session；未认证时会请求认证。</span>
        </div>
        <ActionStatus actionKey={spec.key} />
        {data && (
          <>
            <div className="flex flex-wrap gap-2">
              <Badge tone={data.bitwarden_configured ? "quiet" : "warn"}>
                Bitwarden {data.bitwarden_configured ? "已配置" : "未配置"}
              </Badge>
              <Badge tone={data.session_active ? "good" : "warn"}>
                session {data.session_active ? "有效" : "缺失"}
              </Badge>
              <Badge tone={data.remote_checked ? "good" : "warn"}>
                远端 {data.remote_checked ? "已检查" : "未检查"}
              </Badge>
            </div>
            {data.skipped_reason && <Notice tone="info" text={data.skipped_reason} />}
            {data.files.length === 0 ? (
              <EmptyState
                className="border-0"
                icon={<KeyRound className="size-6" />}
                text="这个平面下没有远端登记的密钥文件"
                hint="密钥清单来自 Bitwarden folder 里的 Note；先在项目里创建并推送，才会出现在这里。"
              />
            ) : (
              groups.map((g) => (
                <div
                  key={g.key}
                  data-testid="secret-group"
                  className={cn("rounded-lg border px-3 py-2", g.suspected ? "border-warn/40" : "border-line")}
                >
                  <div className="flex min-w-0 items-center gap-2 text-[12px]">
                    <span className="min-w-0 truncate font-medium text-ink">{g.title}</span>
                    {g.subtitle && (
                      <Badge tone="quiet" className="min-w-0 font-mono" title={g.subtitle}>
                        {g.subtitle}
                      </Badge>
                    )}
                    {g.suspected && <Badge tone="warn">registry 查无此产品</Badge>}
                    <span className="ml-auto shrink-0 text-faint">{g.files.length} 条</span>
                  </div>
                  <ul className="divide-y divide-line">
                    {g.files.map((f, i) => (
                      <SecretFileRow key={i} file={f} />
                    ))}
                  </ul>
                </div>
              ))
            )}
          </>
        )}
      </CardBody>
    </Card>
  );
}
