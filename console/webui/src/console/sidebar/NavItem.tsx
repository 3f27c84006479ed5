import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

export function NavItem({
  icon,
  label,
  count,
  active,
  disabled,
  onClick,
  className,
  title,
}: {
  icon: ReactNode;
  label: string;
  count?: number;
  active: boolean;
  disabled?: boolean;
  onClick: () => void;
  className?: string;
  title?: string;
}) {
  return (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      disabled={disabled}
      onClick={onClick}
      title={title}
      className={cn(
        "flex h-8 w-full min-w-0 items-center gap-2.5 rounded-lg px-2.5 text-left text-[13px] transition-colors disabled:cursor-not-allowed disabled:opacity-45",
        active ? "bg-panel-hi font-medium text-ink" : "text-muted hover:bg-panel hover:text-ink",
        className,
      )}
    >
      <span className={cn("shrink-0", active ? "text-accent-hi" : "text-faint")}>{icon}</span>
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {count !== undefined && count !== 0 && <span className="tnum text-[11px] text-faint">{count}</span>}
    </button>
  );
}
