import { Globe, Monitor, Pencil, RotateCw, Terminal, Trash2 } from "lucide-react";
import { Card, CardHeader, ScrollArea } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState, Notice } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import type { SavedConnection } from "../../ipc/types";
import { endpointText, kindLabel, type UnreadableConnections } from "../../lib/connections";

export function KindIcon({ kind, className }: { kind: string; className?: string }) {
  const Icon = kind === "local" ? Monitor : kind === "ssh" ? Terminal : Globe;
  return <Icon aria-hidden className={className ?? "size-4"} />;
}

// The saved connections could not be read: an empty list would tell the user
// their devices are gone, so the card says which file failed and why, and how
// to get the list back.
function UnreadableList({
  unreadable,
  busy,
  onReload,
}: {
  unreadable: UnreadableConnections;
  busy: boolean;
  onReload: () => void;
}) {
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="device-list-unreadable">
      <Notice
        tone="bad"
        text={
          <>
            <div className="font-medium">无法读取已保存的设备</div>
            <div className="mt-0.5">设备没有丢失：连接文件还在原处，Console 不会改动它。</div>
          </>
        }
      />
      <dl className="grid grid-cols-[auto_minmax(0,1fr)] gap-x-3 gap-y-1 rounded-lg border border-line bg-canvas/60 px-3 py-2 text-[12px]">
        {unreadable.path && (
          <>
            <dt className="text-faint">文件</dt>
            <dd className="min-w-0 font-mono break-all text-muted">{unreadable.path}</dd>
          </>
        )}
        <dt className="text-faint">原因</dt>
        <dd className="min-w-0 font-mono break-all whitespace-pre-wrap text-muted">{unreadable.reason}</dd>
      </dl>
      <p className="text-[12px] text-muted">
        修正文件里的错误，或把它移到别处（Console
        会从空列表开始），再点「重新读取」。文件能读取之前，无法添加或保存设备。
      </p>
      <div>
        <Button size="sm" variant="secondary" disabled={busy} onClick={onReload}>
          <RotateCw aria-hidden className="size-3.5" />
          重新读取
        </Button>
      </div>
    </div>
  );
}

export function DeviceListCard({
  saved,
  unreadable,
  busy,
  onConnect,
  onEdit,
  onDelete,
  onReload,
}: {
  saved: SavedConnection[];
  unreadable: UnreadableConnections | null;
  busy: boolean;
  onConnect: (c: SavedConnection) => void;
  onEdit: (c: SavedConnection) => void;
  onDelete: (id: string) => void;
  onReload: () => void;
}) {
  const description = unreadable ? "无法读取" : saved.length ? `${saved.length} 台` : "还没有保存的连接";
  return (
    <Card className="min-h-0 lg:flex-1" data-testid="device-list">
      <CardHeader title="已保存的设备" description={description} />
      {unreadable ? (
        <UnreadableList unreadable={unreadable} busy={busy} onReload={onReload} />
      ) : saved.length === 0 ? (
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
