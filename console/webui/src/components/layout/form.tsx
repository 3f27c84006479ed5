import { Check, ChevronDown } from "lucide-react";
import type { ComponentProps, HTMLAttributes, ReactNode, SelectHTMLAttributes } from "react";
import { cn } from "../../lib/cn";

export function FieldLabel({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("text-[13px] font-medium text-muted", className)} {...rest} />;
}

export function Field({
  label,
  hint,
  className,
  children,
  ...rest
}: HTMLAttributes<HTMLLabelElement> & { label?: ReactNode; hint?: ReactNode }) {
  return (
    <label className={cn("flex flex-col gap-1.5", className)} {...rest}>
      {label != null && <FieldLabel>{label}</FieldLabel>}
      {children}
      {hint != null && <div className="text-[12px] text-faint">{hint}</div>}
    </label>
  );
}

const inputClass =
  "h-9 w-full rounded-lg border border-line-hi bg-canvas px-3 text-[13px] text-ink placeholder:text-faint outline-none focus:border-accent disabled:opacity-45";

export function TextInput({ className, type, ...rest }: ComponentProps<"input">) {
  return <input type={type ?? "text"} className={cn(inputClass, className)} {...rest} />;
}

export function SelectInput({ className, children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <div className={cn("relative w-full", className)}>
      <select className={cn(inputClass, "appearance-none pr-8")} {...rest}>
        {children}
      </select>
      <ChevronDown
        aria-hidden
        className="pointer-events-none absolute top-1/2 right-2.5 size-4 -translate-y-1/2 text-faint"
      />
    </div>
  );
}

export interface CheckboxProps extends Omit<HTMLAttributes<HTMLButtonElement>, "onChange"> {
  checked?: boolean;
  onChange?: (checked: boolean) => void;
  disabled?: boolean;
}

export function Checkbox({ checked = false, onChange, disabled, className, onClick, ...rest }: CheckboxProps) {
  return (
    <button
      {...rest}
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      onClick={(e) => {
        onClick?.(e);
        onChange?.(!checked);
      }}
      className={cn(
        "inline-flex size-4 shrink-0 items-center justify-center rounded border border-line-hi bg-canvas",
        checked && "border-accent bg-accent",
        disabled && "cursor-not-allowed opacity-45",
        className,
      )}
    >
      {checked && <Check aria-hidden className="size-3 text-white" strokeWidth={3} />}
    </button>
  );
}

export function CheckboxChip({
  label,
  checked = false,
  onChange,
  disabled,
  className,
  ...rest
}: Omit<HTMLAttributes<HTMLDivElement>, "onChange"> & {
  label: ReactNode;
  checked?: boolean;
  onChange?: (checked: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <div
      onClick={() => !disabled && onChange?.(!checked)}
      className={cn(
        "inline-flex cursor-pointer items-center gap-2 rounded-lg border px-3 py-1.5 text-[13px] select-none",
        checked ? "border-accent/45 bg-accent/10 text-ink" : "border-line bg-panel text-muted",
        disabled && "cursor-not-allowed opacity-45",
        className,
      )}
      {...rest}
    >
      <Checkbox
        checked={checked}
        disabled={disabled}
        aria-label={typeof label === "string" ? label : undefined}
        onClick={(e) => e.stopPropagation()}
        onChange={onChange}
      />
      <span>{label}</span>
    </div>
  );
}
