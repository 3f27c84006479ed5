import { cloneElement, isValidElement, type ButtonHTMLAttributes, type ReactElement } from "react";
import { cn } from "../../lib/cn";

const variants = {
  default: "bg-ink text-canvas hover:bg-white",
  accent: "bg-accent text-white hover:bg-accent-hi",
  secondary: "bg-panel-hi text-ink hover:bg-line",
  outline: "border border-line-hi bg-transparent text-ink hover:bg-panel-hi",
  ghost: "text-muted hover:bg-panel-hi hover:text-ink",
  destructive: "bg-bad/15 text-bad hover:bg-bad/25",
} as const;

const sizes = {
  default: "h-9 px-3.5 text-[13px]",
  sm: "h-8 px-3 text-[12px]",
  lg: "h-10 px-5 text-[14px]",
  icon: "h-8 w-8",
} as const;

export type ButtonVariant = keyof typeof variants;
export type ButtonSize = keyof typeof sizes;

export function buttonClass(variant: ButtonVariant = "default", size: ButtonSize = "default", className?: string) {
  return cn(
    "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-lg font-medium transition-colors outline-none focus-visible:outline-none disabled:pointer-events-none disabled:opacity-45",
    variants[variant],
    sizes[size],
    className,
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  asChild?: boolean;
}

export function Button({ variant, size, className, asChild, type, children, ...rest }: ButtonProps) {
  const cls = buttonClass(variant, size, className);
  if (asChild && isValidElement(children)) {
    const child = children as ReactElement<{ className?: string }>;
    return cloneElement(child, { ...rest, className: cn(cls, child.props.className) } as object);
  }
  return (
    <button type={type ?? "button"} className={cls} {...rest}>
      {children}
    </button>
  );
}
