import { AlertTriangle, Inbox, Info, LoaderCircle } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

export function StatTile({
  label,
  value,
  detail,
  tone,
}: {
  label?: ReactNode;
  value?: ReactNode;
  detail?: ReactNode;
  tone?: "good" | "warn" | "bad" | string;
}) {
  const valueTone =
    tone === "good" ? "text-good" : tone === "warn" ? "text-warn" : tone === "bad" ? "text-bad" : "text-ink";
  return (
    <div className="min-w-0 rounded-xl border border-line bg-panel p-4">
      <div className="text-[11px] font-medium tracking-wider text-faint uppercase">{label}</div>
      <div className={cn("tnum mt-1 truncate text-xl font-semibold", valueTone)}>{value}</div>
      {detail != null && detail !== "" && <div className="mt-1 truncate text-[12px] text-faint">{detail}</div>}
    </div>
  );
}

export function EmptyState({
  text,
  hint,
  icon,
  action,
  className,
}: {
  text?: ReactNode;
  hint?: ReactNode;
  icon?: ReactNode;
  action?: ReactNode;
  className?: string;
}) {
  return (
    <div
      className={cn(
        "flex min-h-40 flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-line p-6 text-center",
        className,
      )}
    >
      <div className="text-faint">{icon ?? <Inbox className="size-6" />}</div>
      {text != null && <div className="text-[13px] text-muted">{text}</div>}
      {hint != null && <div className="max-w-md text-[12px] text-faint">{hint}</div>}
      {action}
    </div>
  );
}

export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle aria-hidden className={cn("size-4 animate-spin", className)} />;
}

export function LoadingView({ text = "加载中", className }: { text?: ReactNode; className?: string }) {
  return (
    <div className={cn("flex items-center justify-center gap-2 py-12 text-[13px] text-faint", className)}>
      <Spinner />
      <span>{text}</span>
    </div>
  );
}

const noticeTones: Record<string, string> = {
  bad: "border-bad/40 bg-bad/10 text-bad",
  info: "border-accent/35 bg-accent/10 text-accent-hi",
  warn: "border-warn/35 bg-warn/10 text-warn",
};

export function Notice({ text, tone = "warn", className }: { text?: ReactNode; tone?: string; className?: string }) {
  return (
    <div
      className={cn(
        "flex items-start gap-2 rounded-lg border px-3 py-2 text-[12px]",
        noticeTones[tone] ?? noticeTones.warn,
        className,
      )}
    >
      {/* An outcome told for information ("更新完成") is no warning. */}
      {tone === "info" ? (
        <Info aria-hidden className="mt-0.5 size-3.5 shrink-0" />
      ) : (
        <AlertTriangle aria-hidden className="mt-0.5 size-3.5 shrink-0" />
      )}
      <div className="min-w-0 break-words">{text}</div>
    </div>
  );
}

export function WarningList({ title, items }: { title?: ReactNode; items: readonly string[] }) {
  return (
    <div className="rounded-lg border border-line bg-canvas/60 px-3 py-2">
      {title != null && <div className="mb-1 text-[11px] font-medium tracking-wider text-warn uppercase">{title}</div>}
      <ul className="space-y-0.5">
        {items.map((item, i) => (
          <li key={i} className="flex gap-1.5 text-[12px] break-all text-muted">
            <span className="text-faint">·</span>
            <span>{item}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
