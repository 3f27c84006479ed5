import { Badge } from "../ui/badge";
import { Checkbox } from "../layout/form";
import { cn } from "../../lib/cn";
import { repoPathFromUrl, versionTransition } from "../../lib/messages";
import { isRegistryItem, type SubscriptionItem } from "./model";
import { PinButton } from "./PinButton";

export interface SubscriptionRowProps {
  item: SubscriptionItem;
  ticked: boolean;
  pin: string;
  changed: boolean;
  compact?: boolean;
  locked?: boolean;
  onToggle: () => void;
  onPin?: (pin: string) => void;
}

function StateBadges({ item, locked }: { item: SubscriptionItem; locked?: boolean }) {
  const members = item.Members ?? [];
  return (
    <>
      {item.Home && <Badge tone="accent">{locked ? "本仓 · 必装" : "本仓"}</Badge>}
      {item.Enabled && !item.Pin && !item.Home && (
        <Badge tone="quiet" title="随其他已订阅项目的 depends_on 一并安装，不需要自己订阅">
          依赖引入
        </Badge>
      )}
      {item.UpdateAvailable && <Badge tone="warn">有更新</Badge>}
      {item.SecretsOnly && members.every((m) => m.Type === "secret") && <Badge tone="quiet">secrets</Badge>}
      {item.OtherPlane && <Badge tone="warn">另一平面</Badge>}
      {item.RemoteMissing && <Badge tone="bad">私仓缺失</Badge>}
      {item.RemoteUnverified && <Badge tone="warn">未校验</Badge>}
      {(item.Tags ?? []).map((t) => (
        <Badge key={t} tone="quiet" className="font-mono">
          {t}
        </Badge>
      ))}
    </>
  );
}

// One subscribable item: the whole row is the label of its check box.
export function SubscriptionRow({
  item,
  ticked,
  pin,
  changed,
  compact,
  locked,
  onToggle,
  onPin,
}: SubscriptionRowProps) {
  const disabled = !!item.OtherPlane || !!locked;
  const registry = isRegistryItem(item, pin);
  const version = versionTransition(item.Installed, item.Available);
  const repo = repoPathFromUrl(item.OriginRepo);
  const detail = [repo, (item.Description ?? "").trim()].filter(Boolean).join(" · ");
  const members = item.Members ?? [];
  const shown = members.slice(0, compact ? 3 : 6);
  return (
    <label
      data-item={item.Name}
      className={cn(
        "flex items-start gap-3 px-4 py-2.5",
        disabled ? "cursor-not-allowed opacity-55" : "cursor-pointer hover:bg-panel-hi/50",
        changed && "bg-accent/6",
      )}
    >
      <Checkbox
        className="mt-0.5"
        aria-label={item.Name}
        checked={ticked}
        disabled={disabled}
        onChange={() => onToggle()}
      />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 flex-wrap items-center gap-1.5">
          <span className="truncate text-[13px] font-medium text-ink" title={item.Name}>
            {item.Name}
          </span>
          <StateBadges item={item} locked={locked} />
        </div>
        {detail && (
          <div className="mt-0.5 truncate text-[12px] text-faint" title={item.OriginRepo || item.Description}>
            {detail}
          </div>
        )}
        {shown.length > 0 && (
          <div className="mt-1 flex flex-wrap gap-1">
            {shown.map((m, i) => (
              <Badge key={i} tone="neutral" className="font-mono font-normal">
                {`${m.Type ?? ""}/${m.Name ?? ""}`}
              </Badge>
            ))}
            {members.length > shown.length && <Badge tone="quiet">另外 {members.length - shown.length} 项</Badge>}
          </div>
        )}
      </div>
      <div className="flex shrink-0 flex-col items-end gap-1">
        <div className="flex items-center gap-1.5">
          {registry && !item.Home && <Badge tone="accent">注册表</Badge>}
          {registry && version !== "—" && <span className="font-mono text-[11px] text-muted">{version}</span>}
        </div>
        {registry && <PinButton item={item} ticked={ticked} pin={pin} onPin={onPin} />}
      </div>
    </label>
  );
}
