import type { HTMLAttributes } from "react";
import { cn } from "../../lib/cn";

export type Tone = "neutral" | "accent" | "good" | "warn" | "bad" | "quiet";

const tones: Record<Tone, string> = {
  neutral: "border-line-hi bg-panel-hi text-muted",
  accent: "border-accent/40 bg-accent/12 text-accent-hi",
  good: "border-good/35 bg-good/12 text-good",
  warn: "border-warn/35 bg-warn/12 text-warn",
  bad: "border-bad/35 bg-bad/12 text-bad",
  quiet: "border-transparent bg-panel-hi text-faint",
};

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  tone?: Tone;
}

export function Badge({ tone = "neutral", className, ...rest }: BadgeProps) {
  return (
    <span
      className={cn(
        "inline-block max-w-full truncate rounded-md border px-1.5 text-[11px] leading-4 font-medium",
        tones[tone] ?? tones.neutral,
        className,
      )}
      {...rest}
    />
  );
}

const dotTones: Partial<Record<string, string>> = {
  good: "bg-good",
  warn: "bg-warn",
  bad: "bg-bad",
  accent: "bg-accent",
};

export function StatusDot({ tone, className }: { tone?: Tone; className?: string }) {
  return (
    <span
      aria-hidden
      className={cn("inline-block size-1.5 shrink-0 rounded-full", dotTones[tone ?? ""] ?? "bg-faint", className)}
    />
  );
}
