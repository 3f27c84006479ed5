import { Globe, Monitor, Pencil, Terminal, Trash2 } from "lucide-react";
import { Card, CardHeader, ScrollArea } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import type { SavedConnection } from "../../ipc/types";
import { endpointText, kindLabel } from "../../lib/connections";

export function KindIcon({ kind, className }: { kind: string; className?: string }) {
  const Icon = kind === "local" ? Monitor : kind === "ssh" ? Terminal : Globe;
  return <Icon aria-hidden className={className ?? "size-4"} />;
}

export function DeviceListCard({
  saved,
  busy,
  onConnect,
  onEdit,
  onDelete,
}: {
  saved: SavedConnection[];
  busy: boolean;
  onConnect: (c: SavedConnection) => void;
  onEdit: (c: SavedConnection) => void;
  onDelete: (id: string) => void;
}) {
  return (
    <Card className="min-h-0 lg:flex-1" data-testid="device-list">
      <CardHeader title="已保存的设备" description={saved.length ? `${saved.length} 台` : "还没有保存的连接"} />
      {saved.length === 0 ? (
        <div className="p-4">
          <EmptyState
            text="还没有保存的设备"
            hint="用右侧表单添加。本机会自动发现服务；远端填写 SSH 别名、主机名、user@host 或 host:36000。"
          />
        </div>
      ) : (
        <ScrollArea>
          <ul className="divide-y divide-line">
            {saved.map((c) => (
              <li key={c.id} data-device-id={c.id} className="flex items-center gap-3 px-4 py-3">
                <div className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-panel-hi text-muted">
                  <KindIcon kind={c.kind} />
                </div>
                <div className="min-w-0 flex-1">
                  <div className="flex min-w-0 flex-wrap items-center gap-1.5">
                    <span className="truncate text-[13px] font-medium text-ink" title={c.label}>
                      {c.label}
                    </span>
                    <Badge tone="quiet">{kindLabel(c.kind)}</Badge>
                    {c.password_saved && <Badge tone="accent">已存密码</Badge>}
                  </div>
                  <div className="mt-0.5 truncate font-mono text-[12px] text-faint" title={endpointText(c)}>
                    {endpointText(c)}
                  </div>
                </div>
                <div className="flex shrink-0 items-center gap-1">
                  <Button size="sm" variant="secondary" disabled={busy} onClick={() => onConnect(c)}>
                    {busy ? "连接中…" : "连接"}
                  </Button>
                  <Button
                    size="icon"
                    variant="ghost"
                    aria-label="编辑"
                    title="编辑"
                    disabled={busy}
                    onClick={() => onEdit(c)}
                  >
                    <Pencil aria-hidden className="size-4" />
                  </Button>
                  <Button
                    size="icon"
                    variant="ghost"
                    aria-label="删除"
                    title="删除"
                    disabled={busy}
                    onClick={() => onDelete(c.id)}
                  >
                    <Trash2 aria-hidden className="size-4" />
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        </ScrollArea>
      )}
    </Card>
  );
}
