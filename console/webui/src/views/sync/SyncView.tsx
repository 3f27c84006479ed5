// Checks the official subscriptions of every workspace for updates, previews
// the chosen ones and updates them workspace by workspace.
import { AlertTriangle, CheckCircle2, Clock, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useActionRegistry } from "../../actions/provider";
import type { ProjectEntry, PullHistoryEntry, WorkspaceTarget } from "../../app/model";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Checkbox } from "../../components/layout/form";
import { Card, CardBody, CardHeader, Page, PageFill, PageHeader, ScrollArea } from "../../components/layout/page";
import { useReveal } from "../../components/layout/use-reveal";
import { Badge } from "../../components/ui/badge";
import { EmptyState, Notice, WarningList } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import type { OperationEvent } from "../../ipc/types";
import { cn } from "../../lib/cn";
import { versionTransition } from "../../lib/messages";
import { toggleItem } from "../../lib/text";
import { formatTime } from "../overview/model";
import {
  applySpec,
  checkSpec,
  checkTargets,
  groupByTarget,
  historyRowView,
  initialSelection,
  isLatest,
  updateGroups,
  updateWarning,
  workspaceTargets,
  type SyncItem,
  type UpdateOutcome,
} from "./model";

export interface SyncViewProps {
  deviceId: string;
  projects: ProjectEntry[];
  events?: OperationEvent[];
  pullHistory: PullHistoryEntry[];
  initialTarget: WorkspaceTarget | null;
  onPullResult: (title: string, result: unknown) => void;
  onBack?: () => void;
}

export function SyncView({ deviceId, projects, pullHistory, initialTarget, onPullResult, onBack }: SyncViewProps) {
  const registry = useActionRegistry();
  const targetsKey = JSON.stringify(workspaceTargets(projects));
  const targets = useMemo(() => JSON.parse(targetsKey) as WorkspaceTarget[], [targetsKey]);
  const [items, setItems] = useState<SyncItem[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [preview, setPreview] = useState<SyncItem[] | null>(null);
  const [results, setResults] = useState<UpdateOutcome[]>([]);
  const previewRef = useReveal<HTMLDivElement>(preview);
  const resultsRef = useReveal<HTMLDivElement>(results.length > 0 && results);

  const list = checkSpec(deviceId, targets);
  const selectedItems = (items ?? []).filter((i) => selected.includes(i.key));
  const apply = applySpec(deviceId, selectedItems);

  const check = async () => {
    const outcome = await registry.run(list, () => checkTargets(list.key, targets), { force: true });
    if (!outcome.ok || registry.store.getState().records.get(list.key)?.generation !== outcome.generation) return;
    setItems(outcome.value);
    setSelected(initialSelection(outcome.value, initialTarget));
    setPreview(null);
  };
  const checkRef = useRef(check);
  checkRef.current = check;
  const initialKey = initialTarget?.key ?? "";
  useEffect(() => {
    void checkRef.current();
  }, [deviceId, targets, initialKey]);

  const toggle = (key: string) => {
    setSelected((s) => toggleItem(s, key));
    setPreview(null);
    setResults([]);
  };

  const updatable = (items ?? []).filter((i) => i.UpdateAvailable === true).length;

  return (
    <Page data-testid="view-sync">
      <PageHeader
        title="更新"
        description="选择要更新的订阅，预览后安装到对应工作区。"
        actions={
          onBack && (
            <Button variant="outline" onClick={onBack}>
              返回
            </Button>
          )
        }
      />
      <PageFill>
        <ScrollArea className="flex flex-col gap-4">
          <Card>
            <CardHeader
              title="订阅"
              description={items ? `${updatable} 项可更新` : "正在检查"}
              action={
                <Button variant="ghost" size="sm" onClick={() => void check()}>
                  <RefreshCw aria-hidden className="size-4" />
                  检查更新
                </Button>
              }
            />
            <CardBody className="flex flex-col gap-3">
              <ActionStatus actionKey={list.key} />
              {items !== null &&
                (items.length === 0 ? (
                  <EmptyState text="还没有订阅" />
                ) : (
                  <>
                    <div className="divide-y divide-line rounded-lg border border-line" data-testid="sync-items">
                      {items.map((item) => (
                        <SyncItemRow
                          key={item.key}
                          item={item}
                          checked={selected.includes(item.key)}
                          onToggle={() => toggle(item.key)}
                        />
                      ))}
                    </div>
                    <div className="flex flex-wrap items-center gap-2">
                      <Button
                        variant="outline"
                        disabled={selectedItems.length === 0}
                        onClick={() => {
                          setPreview(selectedItems);
                          setResults([]);
                        }}
                      >
                        预览更新
                      </Button>
                      {preview && (
                        <ActionButton
                          spec={apply}
                          runningLabel="更新中…"
                          action={() => updateGroups(groupByTarget(selectedItems), apply.key)}
                          warning={updateWarning}
                          onSuccess={async (outcomes) => {
                            setResults(outcomes);
                            for (const o of outcomes) {
                              if ("result" in o) onPullResult(`${o.target.label} 更新`, o.result);
                            }
                            await check();
                          }}
                        >
                          确认更新 {preview.length} 项
                        </ActionButton>
                      )}
                    </div>
                    <ActionStatus actionKey={apply.key} />
                    {preview && (
                      <div
                        ref={previewRef}
                        className="rounded-lg border border-line bg-canvas/60 px-3 py-2 font-mono text-[12px] text-muted"
                        data-testid="sync-preview"
                      >
                        {preview.map((i) => (
                          <div key={i.key} className="break-all">
                            {`${i.target.label} · ${i.Project}: ${versionTransition(i.Installed, i.Available)}`}
                            {i.OverrideReadyToDrop === true && "（将移除已解决的本地覆写）"}
                          </div>
                        ))}
                      </div>
                    )}
                    {results.length > 0 && (
                      <div ref={resultsRef} className="flex flex-col gap-3" data-testid="sync-results">
                        {results.map((r, n) =>
                          "error" in r ? (
                            <Notice key={n} tone="bad" text={`${r.target.label}：${r.error}`} />
                          ) : (
                            <Notice key={n} tone="info" text={`${r.target.label}：更新完成`} />
                          ),
                        )}
                      </div>
                    )}
                  </>
                ))}
            </CardBody>
          </Card>
          {pullHistory.length === 0 ? (
            <EmptyState icon={<Clock className="size-6" />} text="还没有更新记录" />
          ) : (
            <Card data-testid="pull-history">
              <CardHeader title="更新记录" description={`最近 ${pullHistory.length} 条`} />
              <div className="divide-y divide-line">
                {pullHistory.map((entry, n) => (
                  <PullHistoryRow key={`${entry.at}-${n}`} entry={entry} />
                ))}
              </div>
            </Card>
          )}
        </ScrollArea>
      </PageFill>
    </Page>
  );
}

function SyncItemRow({ item, checked, onToggle }: { item: SyncItem; checked: boolean; onToggle: () => void }) {
  return (
    <div
      role="presentation"
      onClick={onToggle}
      className={cn("flex cursor-pointer items-start gap-3 px-3 py-2.5 hover:bg-panel-hi", checked && "bg-accent/10")}
    >
      <Checkbox
        className="mt-0.5"
        checked={checked}
        aria-label={`${item.target.label} ${item.Project}`}
        onClick={(e) => e.stopPropagation()}
        onChange={onToggle}
      />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 flex-wrap items-center gap-2">
          <span className="text-[13px] text-ink">{item.target.label}</span>
          <span className="truncate font-mono text-[12px] text-muted">{item.Project}</span>
          {item.Want && <Badge tone="quiet">{item.Want}</Badge>}
          {item.UpdateAvailable === true && <Badge tone="warn">有更新</Badge>}
          {item.OverrideActive === true && <Badge tone="warn">本地覆写</Badge>}
          {isLatest(item) && <Badge tone="good">已最新</Badge>}
        </div>
        <div className="mt-0.5 font-mono text-[12px] text-faint">
          {versionTransition(item.Installed, item.Available)}
        </div>
        {item.Error && <div className="mt-0.5 text-[12px] break-words text-bad">{item.Error}</div>}
      </div>
    </div>
  );
}

export function PullHistoryRow({ entry }: { entry: PullHistoryEntry }) {
  const v = historyRowView(entry.result);
  return (
    <div className="flex flex-col gap-2 px-4 py-3" data-testid="pull-history-row">
      <div className="flex min-w-0 flex-wrap items-center gap-2">
        {v.failed ? (
          <AlertTriangle aria-hidden className="size-4 shrink-0 text-bad" />
        ) : (
          <CheckCircle2 aria-hidden className="size-4 shrink-0 text-good" />
        )}
        <span className="min-w-0 truncate text-[13px] font-medium text-ink">{entry.title}</span>
        <Badge tone={v.badge.tone}>{v.badge.text}</Badge>
        <span className="ml-auto text-[12px] text-faint">{formatTime(entry.at)}</span>
      </div>
      <div className="tnum text-[12px] text-muted">{v.counters}</div>
      {v.attention && (
        <div className="flex flex-col gap-2">
          {v.headline && <Notice text={v.headline} />}
          {v.skipped && <Notice text={`已跳过：${v.skipped}`} />}
          {v.missing.length > 0 && <WarningList title="缺失项目 / 资产" items={v.missing} />}
          {v.mcpReload.length > 0 && (
            <WarningList title="MCP 配置已更新（已尝试重启；若 IDE 仍显示旧工具请手动 Reload）" items={v.mcpReload} />
          )}
          {v.warnings.length > 0 && <WarningList title="警告" items={v.warnings} />}
        </div>
      )}
    </div>
  );
}
