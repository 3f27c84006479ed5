import { cn } from "../../lib/cn";
import type { SubscriptionFilterKey } from "./model";

const filters: { key: SubscriptionFilterKey; label: string }[] = [
  { key: "all", label: "全部" },
  { key: "enabled", label: "已订阅" },
  { key: "official", label: "注册表" },
  { key: "tagged", label: "global" },
];

export function SubscriptionFilter({
  value,
  onChange,
}: {
  value: SubscriptionFilterKey;
  onChange: (value: SubscriptionFilterKey) => void;
}) {
  return (
    <div role="group" aria-label="筛选" className="inline-flex rounded-lg border border-line bg-canvas p-0.5">
      {filters.map((f) => (
        <button
          key={f.key}
          type="button"
          aria-pressed={value === f.key}
          onClick={() => onChange(f.key)}
          className={cn(
            "h-7 rounded-md px-2.5 text-[12px] whitespace-nowrap",
            value === f.key ? "bg-panel-hi font-medium text-ink" : "text-muted hover:text-ink",
          )}
        >
          {f.label}
        </button>
      ))}
    </div>
  );
}
