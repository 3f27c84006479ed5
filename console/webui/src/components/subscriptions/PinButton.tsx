import { Pin, PinOff } from "lucide-react";
import type { MouseEvent } from "react";
import { cn } from "../../lib/cn";
import { isFixedPin, type SubscriptionItem } from "./model";

// Fixes a ticked item at its available version, or lets it follow the newest
// again. Its click never toggles the row it sits in.
export function PinButton({
  item,
  ticked,
  pin,
  onPin,
}: {
  item: SubscriptionItem;
  ticked: boolean;
  pin: string;
  onPin?: (pin: string) => void;
}) {
  if (!ticked || !onPin || !item.Available) return null;
  const fixed = isFixedPin(pin);
  const click = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    onPin(fixed ? "latest" : item.Available!);
  };
  return (
    <button
      type="button"
      onClick={click}
      title={
        fixed ? "已固定在这个版本。点此改回跟随最新" : `现在跟随最新。点此固定在 ${item.Available}，之后不再自动升级`
      }
      className={cn(
        "inline-flex h-6 items-center gap-1 rounded-md border px-1.5 text-[11px] whitespace-nowrap",
        fixed
          ? "border-accent/45 bg-accent/12 text-accent-hi"
          : "border-dashed border-line-hi text-muted hover:text-ink",
      )}
    >
      {fixed ? <Pin aria-hidden className="size-3" /> : <PinOff aria-hidden className="size-3" />}
      {fixed ? `固定在 ${pin}` : "跟随最新"}
    </button>
  );
}
