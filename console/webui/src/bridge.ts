// The native shell injects window.__ZUB__ before any page script runs.
export interface ZubBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __ZUB__?: ZubBridge;
  }
}

export function bridge(): ZubBridge {
  const b = window.__ZUB__;
  if (!b) throw new Error("native bridge unavailable");
  return b;
}
