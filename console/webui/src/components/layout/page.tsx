import { ChevronRight } from "lucide-react";
import type { ButtonHTMLAttributes, ComponentProps, HTMLAttributes, ReactNode } from "react";
import { cn } from "../../lib/cn";

type Div = HTMLAttributes<HTMLDivElement>;
type Titled = Omit<Div, "title">;

const container = "mx-auto w-full max-w-[1440px]";

export function Page({ className, ...rest }: Div) {
  return <div className={cn("flex h-full min-h-0 flex-col", className)} {...rest} />;
}

export function PageHeader({
  title,
  description,
  actions,
  meta,
  className,
  ...rest
}: Titled & { title?: ReactNode; description?: ReactNode; actions?: ReactNode; meta?: ReactNode }) {
  return (
    <div className={cn("px-6 pt-6 pb-4", className)} {...rest}>
      <div className={cn(container, "flex flex-wrap items-start justify-between gap-4")}>
        <div className="min-w-0">
          <h1 className="line-clamp-2 text-xl font-semibold text-ink">{title}</h1>
          {description != null && <p className="mt-1 text-[13px] text-muted">{description}</p>}
          {meta != null && <div className="mt-2 flex flex-wrap items-center gap-2">{meta}</div>}
        </div>
        {actions != null && <div className="flex shrink-0 flex-wrap items-center gap-2">{actions}</div>}
      </div>
    </div>
  );
}

export function PageScroll({ className, children, ...rest }: Div) {
  return (
    <div className={cn("min-h-0 flex-1 overflow-y-auto px-6 pb-6", className)} {...rest}>
      <div className={container}>{children}</div>
    </div>
  );
}

export function PageFill({ className, children, ...rest }: Div) {
  return (
    <div className={cn("flex min-h-0 flex-1 flex-col overflow-y-auto px-6 pb-6", className)} {...rest}>
      <div className={cn(container, "flex min-h-0 flex-1 flex-col")}>{children}</div>
    </div>
  );
}

export function RailLayout({ rail, className, children, ...rest }: Div & { rail?: ReactNode }) {
  return (
    <div
      className={cn("flex flex-col gap-4 xl:grid xl:min-h-0 xl:flex-1 xl:grid-cols-[minmax(0,1fr)_20rem]", className)}
      {...rest}
    >
      <div className="flex min-w-0 flex-col gap-4 xl:min-h-0 xl:overflow-y-auto">{children}</div>
      {rail != null && <div className="flex flex-col gap-4 xl:min-h-0 xl:overflow-y-auto">{rail}</div>}
    </div>
  );
}

export function Toolbar({ className, ...rest }: Div) {
  return <div className={cn("mb-4 flex flex-wrap items-center gap-2", className)} {...rest} />;
}

export function ScrollArea({ splitOnly, className, ...rest }: Div & { splitOnly?: boolean }) {
  return (
    <div className={cn("min-h-0 flex-1", splitOnly ? "xl:overflow-y-auto" : "overflow-y-auto", className)} {...rest} />
  );
}

// Takes a ref (a view brings a card it has just opened into sight).
export function Card({ className, ...rest }: ComponentProps<"div">) {
  return <div className={cn("flex min-w-0 flex-col rounded-xl border border-line bg-panel", className)} {...rest} />;
}

export function CardHeader({
  title,
  description,
  action,
  className,
  ...rest
}: Titled & { title?: ReactNode; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className={cn("flex items-start justify-between gap-3 border-b border-line px-4 py-3", className)} {...rest}>
      <div className="min-w-0">
        <div className="text-[13px] font-semibold text-ink">{title}</div>
        {description != null && <div className="mt-0.5 text-[12px] text-faint">{description}</div>}
      </div>
      {action != null && <div className="shrink-0">{action}</div>}
    </div>
  );
}

export function CardBody({ className, ...rest }: Div) {
  return <div className={cn("p-4", className)} {...rest} />;
}

export function CardFooter({ className, ...rest }: Div) {
  return (
    <div className={cn("flex flex-wrap items-center gap-2 border-t border-line px-4 py-3", className)} {...rest} />
  );
}

export function SettingsSection({
  title,
  description,
  className,
  children,
  ...rest
}: Titled & { title?: ReactNode; description?: ReactNode }) {
  return (
    <div className={cn("grid gap-4 py-5 lg:grid-cols-[15rem_minmax(0,1fr)]", className)} {...rest}>
      <div>
        <div className="text-[13px] font-semibold text-ink">{title}</div>
        {description != null && <div className="mt-1 text-[12px] text-faint">{description}</div>}
      </div>
      <div className="flex min-w-0 flex-col gap-3">{children}</div>
    </div>
  );
}

export function LinkCardGrid({ className, ...rest }: Div) {
  return <div className={cn("grid gap-3 sm:grid-cols-2 xl:grid-cols-4", className)} {...rest} />;
}

export function LinkCard({
  icon,
  title,
  description,
  meta,
  className,
  ...rest
}: Omit<ButtonHTMLAttributes<HTMLButtonElement>, "title"> & {
  icon?: ReactNode;
  title: string;
  description?: ReactNode;
  meta?: ReactNode;
}) {
  return (
    <button
      type="button"
      className={cn(
        "flex w-full items-center gap-3 rounded-xl border border-line bg-panel p-4 text-left transition-colors hover:bg-panel-hi",
        className,
      )}
      {...rest}
    >
      <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-accent/15 text-accent-hi">
        {icon}
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-[13px] font-medium text-ink" title={title}>
            {title}
          </span>
          {meta}
        </div>
        {description != null && <div className="mt-0.5 text-[12px] text-faint">{description}</div>}
      </div>
      <ChevronRight aria-hidden className="size-4 shrink-0 text-faint" />
    </button>
  );
}

export function CountTile({ label, value, className, ...rest }: Div & { label?: ReactNode; value?: ReactNode }) {
  return (
    <div className={cn("rounded-lg border border-line bg-canvas/60 px-3 py-2", className)} {...rest}>
      <div className="text-[11px] text-faint">{label}</div>
      <div className="tnum text-lg font-semibold text-ink">{value}</div>
    </div>
  );
}

export function InfoRow({
  label,
  value,
  mono,
  className,
  ...rest
}: Div & { label?: ReactNode; value?: ReactNode; mono?: boolean }) {
  return (
    <div className={cn("flex flex-col gap-0.5 py-1 text-[12px] sm:flex-row sm:gap-3", className)} {...rest}>
      <div className="shrink-0 text-faint sm:w-32">{label}</div>
      <div className={cn("min-w-0 break-all text-muted", mono && "font-mono")}>{value}</div>
    </div>
  );
}
