import {
  AlertTriangle,
  ChevronRight,
  FolderGit2,
  LayoutDashboard,
  LogOut,
  Package,
  RefreshCw,
  Settings,
  Trash2,
  Zap,
} from "lucide-react";
import type { ReactNode } from "react";
import type { ConsoleView, ProjectEntry } from "../../app/model";
import { projectLabel } from "../../app/model";
import { StatusDot } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import type { PingInfo, SavedConnection } from "../../ipc/types";
import { cn } from "../../lib/cn";
import { endpointText } from "../../lib/connections";
import { navGroups } from "./nav";
import { NavItem } from "./NavItem";

export interface ConsoleSidebarProps {
  saved: SavedConnection[];
  current: SavedConnection | null;
  ping: PingInfo | null;
  consoleVersion: string;
  updateVersion: string;
  view: string;
  projectCount: number;
  project: ProjectEntry | null;
  onboarding: boolean;
  busy: boolean;
  onView: (key: ConsoleView) => void;
  onProject: (project: ProjectEntry) => void;
  onConnect: (connection: SavedConnection) => void;
  onConsoleUpdate: () => void;
  onDisconnect: () => void;
}

const icons: Partial<Record<ConsoleView, ReactNode>> = {
  overview: <LayoutDashboard className="size-4" />,
  global: <Package className="size-4" />,
  projects: <FolderGit2 className="size-4" />,
  sync: <RefreshCw className="size-4" />,
  delete: <Trash2 className="size-4" />,
  settings: <Settings className="size-4" />,
};

function VersionLine({ name, version }: { name: string; version: string | undefined }) {
  return (
    <div className="flex items-center justify-between gap-2">
      <span>{name}</span>
      <span className="truncate font-mono" title={version || undefined}>
        {version || "—"}
      </span>
    </div>
  );
}

// The console screen's left column: brand, device switcher, navigation,
// versions, update hint and disconnect. A view over the root's state.
export function ConsoleSidebar(props: ConsoleSidebarProps) {
  const { saved, current, ping, busy, view, project, onboarding } = props;
  return (
    <aside data-testid="console-sidebar" className="flex w-[264px] shrink-0 flex-col border-r border-line bg-surface">
      <div className="flex items-center gap-2.5 px-4 pt-4 pb-3">
        <div className="flex size-7 items-center justify-center rounded-lg bg-accent text-white">
          <Zap aria-hidden className="size-4" />
        </div>
        <span className="text-[14px] font-semibold text-ink">Zub Console</span>
      </div>

      <section aria-label="设备" className="px-3 pb-2">
        <div className="px-1 pb-1 text-[11px] font-medium tracking-wider text-faint uppercase">设备</div>
        <div className="flex max-h-40 flex-col gap-0.5 overflow-y-auto">
          {saved.map((c) => {
            const isCurrent = c.id === current?.id;
            return (
              <button
                key={c.id}
                type="button"
                disabled={busy}
                aria-current={isCurrent ? "true" : undefined}
                onClick={() => props.onConnect(c)}
                className={cn(
                  "flex w-full min-w-0 items-start gap-2 rounded-lg px-2 py-1.5 text-left disabled:cursor-not-allowed disabled:opacity-45",
                  isCurrent ? "bg-panel-hi" : "hover:bg-panel",
                )}
              >
                <StatusDot tone={isCurrent ? "good" : "neutral"} className="mt-1.5" />
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-[13px] text-ink">{c.label}</span>
                  <span className="block truncate font-mono text-[11px] text-faint">{endpointText(c)}</span>
                </span>
              </button>
            );
          })}
        </div>
      </section>

      <nav aria-label="控制台导航" className="min-h-0 flex-1 overflow-y-auto border-t border-line px-3 py-3">
        {onboarding ? (
          <p className="px-1 text-[12px] text-muted">这台设备还没初始化，先完成右侧三步，控制台导航随后开放。</p>
        ) : (
          navGroups.map((g) => (
            <div key={g.title} className="mb-3">
              <div className="px-1 pb-1 text-[11px] font-medium tracking-wider text-faint uppercase">{g.title}</div>
              <div className="flex flex-col gap-0.5">
                {g.entries.map((e) => (
                  <div key={e.key}>
                    <NavItem
                      icon={icons[e.key]}
                      label={e.label}
                      count={e.key === "projects" ? props.projectCount : undefined}
                      active={view === e.key}
                      disabled={busy}
                      onClick={() => props.onView(e.key)}
                    />
                    {e.key === "projects" && project && (
                      <NavItem
                        icon={<ChevronRight className="size-3.5" />}
                        label={projectLabel(project)}
                        title={projectLabel(project)}
                        active={view === "project"}
                        disabled={busy}
                        onClick={() => props.onProject(project)}
                        className="mt-0.5 pl-7"
                      />
                    )}
                  </div>
                ))}
              </div>
            </div>
          ))
        )}
      </nav>

      <div className="flex flex-col gap-2 border-t border-line p-3 text-[11px] text-faint">
        <VersionLine name="Console" version={props.consoleVersion} />
        <VersionLine name="zub-server" version={ping?.version} />
        {props.updateVersion && (
          <Button
            variant="outline"
            size="sm"
            title="到设置页查看 Console 更新"
            disabled={busy || onboarding}
            onClick={props.onConsoleUpdate}
            className="justify-start border-warn/40 text-warn hover:bg-warn/10"
          >
            <AlertTriangle aria-hidden className="size-3.5" />
            <span className="min-w-0 flex-1 truncate text-left">Console 可更新至 {props.updateVersion}</span>
            <ChevronRight aria-hidden className="size-3.5" />
          </Button>
        )}
        <Button variant="outline" size="sm" className="w-full" disabled={busy} onClick={props.onDisconnect}>
          <LogOut aria-hidden className="size-3.5" />
          断开连接
        </Button>
      </div>
    </aside>
  );
}
