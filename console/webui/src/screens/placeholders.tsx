// Stand-ins for screens and views that are built separately. Each shows where
// it sits and which inputs the root hands it, so the routing can be seen and
// tested before the real view lands.
import { Construction } from "lucide-react";
import type { ReactNode } from "react";
import { EmptyState } from "../components/ui/blocks";
import { Page, PageHeader, PageScroll } from "../components/layout/page";
import type { ConsoleView, ProjectEntry } from "../app/model";
import type { PingInfo, SavedConnection } from "../ipc/types";

function Placeholder({
  id,
  title,
  description,
  children,
}: {
  id: string;
  title: string;
  description?: string;
  children?: ReactNode;
}) {
  return (
    <Page data-testid={id}>
      <PageHeader title={title} description={description} />
      <PageScroll>
        <div className="flex flex-col gap-4">
          {children}
          <EmptyState icon={<Construction className="size-6" />} text="此页面尚在建设中" />
        </div>
      </PageScroll>
    </Page>
  );
}

export interface ConnectScreenProps {
  saved: SavedConnection[];
  draft: SavedConnection;
  setDraft: (draft: SavedConnection) => void;
  remoteProbe: Record<string, unknown> | null;
  provisionConfirm: string;
  setProvisionConfirm: (text: string) => void;
  onConnect: (connection: SavedConnection) => void;
  onSaveConnect: () => void;
  onProbeRemote: () => void;
  onProvisionRemote: () => void;
  onDelete: (id: string) => void;
  onResetDraft: () => void;
  updatePanel: ReactNode;
  busy: boolean;
}

export function ConnectScreen({ saved, updatePanel }: ConnectScreenProps) {
  return (
    <Placeholder
      id="screen-connect"
      title="选择设备"
      description={saved.length ? `${saved.length} 台` : "还没有保存的连接"}
    >
      {updatePanel}
    </Placeholder>
  );
}

export interface UnlockScreenProps {
  deviceLabel: string;
  ping: PingInfo | null;
  email: string;
  setEmail: (v: string) => void;
  password: string;
  setPassword: (v: string) => void;
  totp: string;
  setTotp: (v: string) => void;
  need2fa: boolean;
  rememberPassword: boolean;
  setRememberPassword: (v: boolean) => void;
  onUnlock: () => void;
  onBack: () => void;
  busy: boolean;
  updatePanel: ReactNode;
}

export function UnlockScreen({ deviceLabel, updatePanel }: UnlockScreenProps) {
  return (
    <Placeholder id="screen-unlock" title={`解锁 ${deviceLabel}`}>
      {updatePanel}
    </Placeholder>
  );
}

export { ConsoleUpdatePanel, type ConsoleUpdatePanelProps } from "../components/console-update/console-update-panel";

// One stand-in for every console view; `inputs` are what the root hands the
// real view.
export function ViewPlaceholder({ view, title }: { view: string; title: string; inputs: Record<string, unknown> }) {
  return <Placeholder id={`view-${view}`} title={title} />;
}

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

export function ConsoleSidebar({ current, busy, onDisconnect }: ConsoleSidebarProps) {
  return (
    <aside
      data-testid="console-sidebar"
      className="flex w-[264px] shrink-0 flex-col border-r border-line bg-surface p-4"
    >
      <div className="text-[13px] font-semibold text-ink">Zub Console</div>
      <div className="mt-2 truncate text-[12px] text-muted">{current?.label}</div>
      <div className="flex-1" />
      <button
        type="button"
        disabled={busy}
        onClick={onDisconnect}
        className="h-8 rounded-lg border border-line-hi text-[12px] text-ink hover:bg-panel-hi disabled:opacity-45"
      >
        断开连接
      </button>
    </aside>
  );
}

// Stand-ins for the subscription editor and its row, which the Global assets
// view owns; project pages and onboarding place them with these inputs.
export interface SubscriptionRowProps {
  item: { Name: string; Description?: string; [key: string]: unknown };
  ticked: boolean;
  pin: string;
  changed: boolean;
  compact?: boolean;
  locked?: boolean;
  onToggle: () => void;
  onPin?: (pin: string) => void;
}

export function SubscriptionRow({ item, ticked, onToggle }: SubscriptionRowProps) {
  return (
    <label className="flex cursor-pointer items-start gap-3 px-3 py-2">
      <input type="checkbox" aria-label={item.Name} checked={ticked} onChange={onToggle} className="mt-1" />
      <span className="min-w-0">
        <span className="block truncate text-[13px] text-ink">{item.Name}</span>
        {item.Description && <span className="block truncate text-[12px] text-faint">{item.Description}</span>}
      </span>
    </label>
  );
}

export interface SubscriptionListProps {
  deviceId: string;
  root: string;
  plane: "global" | "local";
  hint?: string;
}

export function SubscriptionList({ root }: SubscriptionListProps) {
  return (
    <div data-testid="subscription-list" data-root={root}>
      <EmptyState icon={<Construction className="size-6" />} text="此页面尚在建设中" />
    </div>
  );
}
