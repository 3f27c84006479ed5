// The write-back view: preview what this device would write back for one
// workspace, then write personal assets to the private repository and secrets
// to the vault, each on its own; below, the workspace's secrets inventory.
import { CloudUpload, GitCompare } from "lucide-react";
import { WorkspacePageHeader } from "../workspace-page-header";
import { useState } from "react";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Card, CardBody, CardHeader, Page, PageScroll } from "../../components/layout/page";
import { useReveal } from "../../components/layout/use-reveal";
import { Badge } from "../../components/ui/badge";
import { Notice } from "../../components/ui/blocks";
import type { WorkspaceTarget } from "../../app/model";
import { runWorkspaceOperation } from "../../ipc/commands";
import { listOf, numberOf, textOf } from "../../lib/values";
import { SecretsInventory } from "./SecretsInventory";
import type { SecretsList } from "./secrets";
import {
  opTone,
  scopeKeyOf,
  writebackSpecs,
  type PushChange,
  type PushPersonalResult,
  type PushPreview,
  type PushSecretsResult,
} from "./writeback";

export interface WritebackViewProps {
  deviceId: string;
  target: WorkspaceTarget;
  onBack: () => void;
}

export function WritebackView({ deviceId, target, onBack }: WritebackViewProps) {
  const { root, plane, label } = target;
  const specs = writebackSpecs(deviceId, root, label);
  const [preview, setPreview] = useState<PushPreview | null>(null);
  const [pushResult, setPushResult] = useState<PushPersonalResult | null>(null);
  const [secretsResult, setSecretsResult] = useState<PushSecretsResult | null>(null);
  const [secrets, setSecrets] = useState<SecretsList | null>(null);
  const previewRef = useReveal<HTMLDivElement>(preview);
  const pushRef = useReveal<HTMLDivElement>(pushResult);
  const secretsRef = useReveal<HTMLDivElement>(secretsResult);

  const run =
    <T,>(operation: string, actionKey: string) =>
    () =>
      runWorkspaceOperation<T>({ operation, projectRoot: root, workspacePlane: plane, actionKey });

  const changes = listOf<PushChange>(preview?.Changes);
  const previewSkip = textOf(preview?.ZubSkippedReason);

  return (
    <Page data-testid="view-writeback">
      <WorkspacePageHeader
        title="写回与密钥"
        description="把这台设备上的改动写回私仓与 Bitwarden；密钥只显示落地路径与状态。"
        label={label}
        root={root}
        onBack={onBack}
      />
      <PageScroll>
        <div className="flex flex-col gap-4">
          <Card>
            <CardHeader title="写回" description="个人资产写入私仓，密钥写入 Bitwarden。" />
            <CardBody className="flex flex-col gap-3">
              <div className="flex flex-wrap gap-2">
                <ActionButton
                  spec={specs.preview}
                  variant="outline"
                  runningLabel="预览中…"
                  action={run<PushPreview>("preview_push", specs.preview.key)}
                  onSuccess={(value) => {
                    setPreview(value ?? {});
                    setPushResult(null);
                  }}
                >
                  <GitCompare aria-hidden className="size-4" />
                  预览写回
                </ActionButton>
                {preview && (
                  <>
                    <ActionButton
                      spec={specs.pushPersonal}
                      runningLabel="写回中…"
                      action={run<PushPersonalResult>("push_personal", specs.pushPersonal.key)}
                      onSuccess={(value) => setPushResult(value ?? {})}
                    >
                      <CloudUpload aria-hidden className="size-4" />
                      写回个人资产
                    </ActionButton>
                    <ActionButton
                      spec={specs.pushSecrets}
                      variant="outline"
                      runningLabel="提交中…"
                      action={run<PushSecretsResult>("push_secrets", specs.pushSecrets.key)}
                      onSuccess={(value) => setSecretsResult(value ?? {})}
                    >
                      提交密钥
                    </ActionButton>
                  </>
                )}
              </div>
              <div className="empty:hidden">
                <ActionStatus actionKey={specs.preview.key} />
                <ActionStatus actionKey={specs.pushPersonal.key} />
                <ActionStatus actionKey={specs.pushSecrets.key} />
              </div>
              {previewSkip && <Notice text={previewSkip} />}
              {preview && (
                <div
                  ref={previewRef}
                  data-testid="writeback-changes"
                  className="overflow-hidden rounded-lg border border-line text-[12px]"
                >
                  <div className="grid grid-cols-[minmax(0,1fr)_auto] gap-3 border-b border-line bg-canvas/60 px-3 py-2 text-faint md:grid-cols-[minmax(0,1fr)_6rem_10rem]">
                    <span>路径</span>
                    <span>操作</span>
                    <span className="hidden md:block">象限</span>
                  </div>
                  {changes.length === 0 ? (
                    <div className="px-3 py-3 text-faint">没有个人资产改动。</div>
                  ) : (
                    changes.map((c, i) => (
                      <div
                        key={i}
                        className="grid grid-cols-[minmax(0,1fr)_auto] items-center gap-3 border-b border-line px-3 py-1.5 last:border-b-0 md:grid-cols-[minmax(0,1fr)_6rem_10rem]"
                      >
                        <span className="truncate font-mono text-ink" title={textOf(c.Path)}>
                          {textOf(c.Path)}
                        </span>
                        <span>
                          <Badge tone={opTone(textOf(c.Op))}>{textOf(c.Op)}</Badge>
                        </span>
                        <span className="hidden truncate text-muted md:block">{textOf(c.Quadrant) || "—"}</span>
                      </div>
                    ))
                  )}
                </div>
              )}
              {pushResult && (
                <div ref={pushRef} className="flex flex-col gap-3">
                  <Notice tone="info" text={`个人资产已写回 ${numberOf(pushResult.ZubPushedCount)} 项`} />
                  {textOf(pushResult.ZubSkippedReason) && <Notice text={pushResult.ZubSkippedReason} />}
                  {textOf(pushResult.SecretsSkippedReason) && <Notice text={pushResult.SecretsSkippedReason} />}
                </div>
              )}
              {secretsResult && (
                <div ref={secretsRef} className="flex flex-col gap-3">
                  <Notice
                    tone="info"
                    text={`密钥新增 ${numberOf(secretsResult.CreatedCount)}、更新 ${numberOf(secretsResult.UpdatedCount)}`}
                  />
                  {textOf(secretsResult.SkippedReason) && <Notice text={secretsResult.SkippedReason} />}
                </div>
              )}
            </CardBody>
          </Card>
          <SecretsInventory
            deviceId={deviceId}
            root={root}
            plane={plane}
            scopeKey={scopeKeyOf(root)}
            data={secrets}
            onLoaded={setSecrets}
          />
        </div>
      </PageScroll>
    </Page>
  );
}
