// Stand-ins for screens and views that are built separately. Each shows where
// it sits and which inputs the root hands it, so the routing can be seen and
// tested before the real view lands.
import { Construction } from "lucide-react";
import type { ReactNode } from "react";
import { EmptyState } from "../components/ui/blocks";
import { Page, PageHeader, PageScroll } from "../components/layout/page";
import type { ConsoleUpdateView } from "../ipc/update";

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

export interface ConsoleUpdatePanelProps {
  status: ConsoleUpdateView | null;
  error: string;
  focusSignal?: number;
  onCheck: () => Promise<unknown>;
  onInstall: () => Promise<unknown>;
  onChannelChange: (channel: string) => Promise<void>;
}

export function ConsoleUpdatePanel({ status, error }: ConsoleUpdatePanelProps) {
  return (
    <div
      data-testid="console-update-panel"
      className="rounded-xl border border-line bg-panel p-4 text-[12px] text-muted"
    >
      <div className="text-[13px] font-semibold text-ink">Console 更新</div>
      <div className="mt-1">当前 {status?.currentVersion || "版本未知"}</div>
      {error && <div className="mt-1 text-warn">自动检查失败：{error}</div>}
    </div>
  );
}

// One stand-in for every console view; `inputs` are what the root hands the
// real view.
export function ViewPlaceholder({ view, title }: { view: string; title: string; inputs: Record<string, unknown> }) {
  return <Placeholder id={`view-${view}`} title={title} />;
}
