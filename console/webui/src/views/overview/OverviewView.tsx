// The console's first view of a ready device: repository, projects, the way
// into the other views and the result of the newest pull.
import { AlertTriangle, ChevronRight, Folder, FolderSearch, Globe, RefreshCw, Settings } from "lucide-react";
import type { ReactNode } from "react";
import { useAction } from "../../actions/provider";
import { actionSpec, ActionResources } from "../../actions/registry";
import {
  projectLabel,
  type ConsoleView,
  type DeviceSummary,
  type GlobalSettings,
  type ProjectEntry,
  type PullHistoryEntry,
} from "../../app/model";
import { Card, CardHeader, Page, PageFill, PageHeader, RailLayout, ScrollArea } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState, StatTile } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/cn";
import { formatTime, lastPullView, overviewProjectBadge, overviewTiles } from "./model";

export interface OverviewViewProps {
  deviceId: string;
  deviceSummary: DeviceSummary | null;
  globalSettings: GlobalSettings | null;
  latestPull?: PullHistoryEntry;
  onRefresh: () => unknown;
  onNavigate: (view: ConsoleView) => void;
  onOpenProject: (project: ProjectEntry) => void;
  onPullGlobal: () => unknown;
}

export const refreshSpec = (deviceId: string) =>
  actionSpec(`device:refresh:${deviceId}`, "刷新设备状态", deviceId, [ActionResources.globalWorkspace], "read");

export function OverviewView({
  deviceId,
  deviceSummary,
  globalSettings,
  latestPull,
  onRefresh,
  onNavigate,
  onOpenProject,
  onPullGlobal,
}: OverviewViewProps) {
  const refresh = useAction(refreshSpec(deviceId));
  const projects = deviceSummary?.Projects ?? [];
  return (
    <Page data-testid="view-overview">
      <PageHeader
        title="设备概览"
        description="这台设备由 Zub 管理的私仓连接、项目与最近一次更新结果。"
        actions={
          <Button variant="outline" disabled={refresh.blocked} onClick={() => void onRefresh()}>
            <RefreshCw aria-hidden className={cn("size-4", refresh.running && "animate-spin")} />
            刷新
          </Button>
        }
      />
      <PageFill>
        <div className="mb-4 grid gap-3 sm:grid-cols-2 xl:grid-cols-4">
          {overviewTiles(deviceSummary, globalSettings).map((t) => (
            <StatTile key={t.label} label={t.label} value={t.value} detail={t.detail} tone={t.tone} />
          ))}
        </div>
        <RailLayout
          rail={
            <>
              <Card>
                <CardHeader title="常用操作" />
                <div className="divide-y divide-line">
                  <QuickActionRow
                    icon={<RefreshCw className="size-4" />}
                    label="拉取 Global 资产"
                    hint="按当前选择落地到用户环境"
                    onClick={() => void onPullGlobal()}
                  />
                  <QuickActionRow
                    icon={<Globe className="size-4" />}
                    label="调整 Global 资产"
                    hint="勾选装到这台设备的 bundle"
                    onClick={() => onNavigate("global")}
                  />
                  <QuickActionRow
                    icon={<FolderSearch className="size-4" />}
                    label="接管项目目录"
                    hint="登记目录或扫描已有 Zub 项目"
                    onClick={() => onNavigate("projects")}
                  />
                  <QuickActionRow
                    icon={<Settings className="size-4" />}
                    label="设置"
                    hint="Console 更新、私仓、IDE、服务实例"
                    onClick={() => onNavigate("settings")}
                  />
                </div>
              </Card>
              <Card>
                <CardHeader
                  title="最近更新"
                  action={
                    <Button variant="ghost" size="sm" onClick={() => onNavigate("sync")}>
                      全部记录
                      <ChevronRight aria-hidden className="size-4" />
                    </Button>
                  }
                />
                <div className="p-4">
                  {latestPull ? (
                    <LastPullSummary entry={latestPull} />
                  ) : (
                    <div className="text-[12px] text-faint">这次连接还没有执行更新。</div>
                  )}
                </div>
              </Card>
            </>
          }
        >
          <Card className="min-h-0 flex-1">
            <CardHeader
              title="项目"
              description={projects.length > 0 ? `共 ${projects.length} 个受管目录` : undefined}
              action={
                <Button variant="ghost" size="sm" onClick={() => onNavigate("projects")}>
                  管理项目
                  <ChevronRight aria-hidden className="size-4" />
                </Button>
              }
            />
            {projects.length === 0 ? (
              <EmptyState
                className="m-4 border-0"
                icon={<FolderSearch className="size-6" />}
                text="尚未接管任何项目"
                hint="选择这台设备上的项目目录，Zub 就能把本仓项目和 requires 资产装进去。"
                action={
                  <Button size="sm" onClick={() => onNavigate("projects")}>
                    选择项目目录
                  </Button>
                }
              />
            ) : (
              <ScrollArea splitOnly>
                <div className="divide-y divide-line">
                  {projects.map((p) => (
                    <OverviewProjectRow key={p.Root} project={p} onOpen={() => onOpenProject(p)} />
                  ))}
                </div>
              </ScrollArea>
            )}
          </Card>
        </RailLayout>
      </PageFill>
    </Page>
  );
}

function OverviewProjectRow({ project, onOpen }: { project: ProjectEntry; onOpen: () => void }) {
  const badge = overviewProjectBadge(project);
  return (
    <button
      type="button"
      onClick={onOpen}
      className="flex w-full items-center gap-3 px-4 py-3 text-left transition-colors hover:bg-panel-hi"
    >
      <Folder aria-hidden className="size-4 shrink-0 text-faint" />
      <div className="min-w-0 flex-1">
        <div className="truncate text-[13px] font-medium text-ink">{projectLabel(project)}</div>
        <div className="truncate font-mono text-[12px] text-faint" title={project.Root}>
          {project.Root}
        </div>
      </div>
      <Badge tone={badge.tone}>{badge.text}</Badge>
      <ChevronRight aria-hidden className="size-4 shrink-0 text-faint" />
    </button>
  );
}

function QuickActionRow({
  icon,
  label,
  hint,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  hint: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-center gap-3 px-4 py-3 text-left transition-colors hover:bg-panel-hi"
    >
      <span className="shrink-0 text-accent-hi">{icon}</span>
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] font-medium text-ink">{label}</span>
        <span className="block truncate text-[12px] text-faint">{hint}</span>
      </span>
      <ChevronRight aria-hidden className="size-4 shrink-0 text-faint" />
    </button>
  );
}

export function LastPullSummary({ entry }: { entry: PullHistoryEntry }) {
  const v = lastPullView(entry.result);
  return (
    <div className="flex flex-col gap-1.5 text-[12px]" data-testid="last-pull">
      <div className="flex min-w-0 items-center gap-2">
        <span className="truncate text-[13px] font-medium text-ink">{entry.title}</span>
        <Badge tone={v.badge.tone}>{v.badge.text}</Badge>
      </div>
      <div className="text-faint">{formatTime(entry.at)}</div>
      <div className="tnum flex flex-wrap gap-x-4 gap-y-1 text-muted">
        <span>已拉取 {v.pulled}</span>
        <span>Secrets {v.secrets}</span>
        <span>失败 {v.failed}</span>
      </div>
      {v.attention && (
        <div className="flex items-start gap-1.5 text-warn">
          <AlertTriangle aria-hidden className="mt-0.5 size-3.5 shrink-0" />
          <span className="min-w-0 break-words">{v.attention}</span>
        </div>
      )}
    </div>
  );
}
