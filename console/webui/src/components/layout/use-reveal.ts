import { useEffect, useRef } from "react";

// Brings a panel that a click has just drawn into sight: drawn below the fold,
// it would leave the click looking as if it had done nothing. Each new value
// of `shown` (a new result) reveals it again; an empty one does nothing.
export function useReveal<T extends HTMLElement>(shown: unknown, block: ScrollLogicalPosition = "nearest") {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (shown) ref.current?.scrollIntoView?.({ block, behavior: "smooth" });
  }, [shown, block]);
  return ref;
}
