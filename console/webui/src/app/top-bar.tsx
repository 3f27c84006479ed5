import { ChevronRight, LoaderCircle } from "lucide-react";
import { Fragment, type ReactNode } from "react";
import { cn } from "../lib/cn";

export function TopBar({
  crumbs,
  busyLabel,
  right,
}: {
  crumbs: string[];
  busyLabel?: string | null;
  right?: ReactNode;
}) {
  return (
    <header className="flex h-12 shrink-0 items-center justify-between gap-4 border-b border-line bg-canvas/80 px-6 backdrop-blur">
      <nav aria-label="位置" className="flex min-w-0 items-center gap-1.5 text-[13px]">
        {crumbs.map((c, i) => (
          <Fragment key={i}>
            {i > 0 && <ChevronRight aria-hidden className="size-3.5 shrink-0 text-faint" />}
            <span className={cn("truncate", i === crumbs.length - 1 ? "font-medium text-ink" : "text-faint")}>{c}</span>
          </Fragment>
        ))}
      </nav>
      <div className="flex shrink-0 items-center gap-3">
        {busyLabel && (
          <span
            data-testid="busy-label"
            className="inline-flex items-center gap-1.5 rounded-full border border-accent/40 bg-accent/12 px-2.5 py-0.5 text-[12px] text-accent-hi"
          >
            <LoaderCircle aria-hidden className="size-3.5 animate-spin" />
            {busyLabel}
          </span>
        )}
        {right}
      </div>
    </header>
  );
}

export function BusyOverlay({ label }: { label?: string }) {
  return (
    <div
      role="status"
      aria-live="polite"
      data-testid="busy-overlay"
      className="fixed inset-0 z-40 flex items-center justify-center bg-canvas/60 backdrop-blur-[2px]"
    >
      <div className="flex items-center gap-2.5 rounded-xl border border-line bg-panel px-4 py-3 text-[13px] text-ink shadow-lg">
        <LoaderCircle aria-hidden className="size-4 animate-spin text-accent-hi" />
        <span>{`${label || "操作正在执行"}，完成前已锁定其他操作`}</span>
      </div>
    </div>
  );
}
