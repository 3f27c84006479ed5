// The local-installation cleanup card: a read-only scan first, then a run that
// only the exact typed confirmation unlocks. The server does the removing.
import { Search, Trash2 } from "lucide-react";
import { useState } from "react";
import { ActionResources, actionSpec } from "../../actions/registry";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Card, CardBody, CardHeader } from "../../components/layout/page";
import { useReveal } from "../../components/layout/use-reveal";
import { TextInput } from "../../components/layout/form";
import { Badge, type Tone } from "../../components/ui/badge";
import { Notice, WarningList } from "../../components/ui/blocks";
import { callMethod, callOperation } from "../../ipc/commands";
import { listOf, textOf, textsOf } from "../../lib/values";

export const CLEANUP_CONFIRMATION = "清理本机";

export interface CleanupItem {
  Action?: string;
  Category?: string;
  Path?: string;
  Detail?: string;
}

export interface CleanupPreview {
  Items?: CleanupItem[] | null;
  Preserved?: string[] | null;
}

export interface CleanupResult {
  Deleted?: string[] | null;
  Modified?: string[] | null;
  Revoked?: string[] | null;
  Warnings?: string[] | null;
}

export function cleanupBadge(action: string | undefined): { text: string; tone: Tone } {
  if (action === "delete") return { text: "删除", tone: "warn" };
  if (action === "modify") return { text: "修改", tone: "quiet" };
  return { text: "撤销", tone: "quiet" };
}

export function cleanupSummary(result: CleanupResult): string {
  const n = (v: unknown) => textsOf(v).length;
  return `已删除 ${n(result.Deleted)} 项，修改 ${n(result.Modified)} 份共享配置， 撤销 ${n(result.Revoked)} 项凭据。`;
}

export const cleanupSpecs = (deviceId: string) => ({
  preview: actionSpec(
    `cleanup:preview:${deviceId}`,
    "扫描本机 Zub 落点",
    deviceId,
    [ActionResources.globalWorkspace],
    "read",
  ),
  run: actionSpec(
    `cleanup:run:${deviceId}`,
    "清理本机 Zub 资产",
    deviceId,
    [ActionResources.globalWorkspace],
    "operation",
    "本机 Zub 资产已清理",
  ),
});

export function LocalCleanupSection({ deviceId, onSaved }: { deviceId: string; onSaved: () => Promise<unknown> }) {
  const specs = cleanupSpecs(deviceId);
  const [preview, setPreview] = useState<CleanupPreview | null>(null);
  const [confirmation, setConfirmation] = useState("");
  const [result, setResult] = useState<CleanupResult | null>(null);
  const previewRef = useReveal<HTMLDivElement>(preview);
  const resultRef = useReveal<HTMLDivElement>(result);

  const items = listOf<CleanupItem>(preview?.Items);
  const warnings = textsOf(result?.Warnings);

  return (
    <Card data-testid="local-cleanup">
      <CardHeader
        title="清理本机 Zub 资产"
        description="移除 Zub 写入的 IDE 资产、MCP 条目、项目状态、secrets、SSH 与 Git 凭据配置；保留 Console、运行时四件套和当前服务。"
      />
      <CardBody className="flex flex-col gap-3">
        <div className="empty:hidden">
          <ActionStatus actionKey={specs.preview.key} />
          <ActionStatus actionKey={specs.run.key} />
        </div>
        <Notice
          tone="bad"
          text="这是不可撤销操作。共享的 MCP、SSH 和 Git 配置只移除 Zub 条目，不会整份删除。远端 Git 与 Bitwarden 内容不受影响。"
        />
        <div>
          <ActionButton
            spec={specs.preview}
            variant="outline"
            action={() => callMethod<CleanupPreview>("preview_local_cleanup", "", "global", {}, specs.preview.key)}
            onSuccess={(value) => {
              setPreview(value ?? {});
              setConfirmation("");
              setResult(null);
            }}
          >
            <Search aria-hidden className="size-4" />
            扫描可清理项
          </ActionButton>
        </div>
        {preview && (
          <div ref={previewRef} className="flex flex-col gap-3">
            <div
              data-testid="cleanup-items"
              className="max-h-64 overflow-y-auto rounded-lg border border-line bg-canvas/60 p-3"
            >
              {items.length === 0 ? (
                <div className="text-[12px] text-faint">没有发现可清理的 Zub 落点。</div>
              ) : (
                <ul className="flex flex-col gap-2.5">
                  {items.map((item, i) => {
                    const badge = cleanupBadge(item.Action);
                    return (
                      <li key={i} className="min-w-0 text-[12px]">
                        <div className="flex items-center gap-2">
                          <Badge tone={badge.tone}>{badge.text}</Badge>
                          <span className="min-w-0 truncate text-ink">{textOf(item.Category)}</span>
                        </div>
                        <div className="mt-0.5 font-mono break-all text-muted">{textOf(item.Path)}</div>
                        {textOf(item.Detail) && <div className="mt-0.5 text-faint">{item.Detail}</div>}
                      </li>
                    );
                  })}
                </ul>
              )}
            </div>
            <div className="text-[12px] text-muted">保留：{textsOf(preview.Preserved).join(" · ")}</div>
            {items.length > 0 && (
              <div className="flex flex-wrap items-center gap-2">
                <TextInput
                  className="max-w-[16rem]"
                  placeholder={`输入“${CLEANUP_CONFIRMATION}”确认`}
                  value={confirmation}
                  onChange={(e) => setConfirmation(e.target.value)}
                />
                <ActionButton
                  spec={specs.run}
                  variant="destructive"
                  disabled={confirmation !== CLEANUP_CONFIRMATION}
                  action={() =>
                    callOperation<CleanupResult>(
                      "cleanup_local_installation",
                      "",
                      "global",
                      { Confirmed: true },
                      specs.run.key,
                    )
                  }
                  onSuccess={async (value) => {
                    setResult(value ?? {});
                    setPreview(null);
                    setConfirmation("");
                    await onSaved();
                  }}
                >
                  <Trash2 aria-hidden className="size-4" />
                  清理本机
                </ActionButton>
              </div>
            )}
          </div>
        )}
        {result && (
          <div
            ref={resultRef}
            data-testid="cleanup-result"
            className="flex flex-col gap-2 rounded-lg border border-line p-3"
          >
            <div className="text-[12px] text-ink">{cleanupSummary(result)}</div>
            {warnings.length > 0 && <WarningList title="仍需处理" items={warnings} />}
          </div>
        )}
      </CardBody>
    </Card>
  );
}
