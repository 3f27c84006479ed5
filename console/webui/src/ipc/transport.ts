// The only door to the native side. The shell injects window.__ZUB__ before any
// page script runs; tests put a scripted transport in its place.

export interface Transport {
  // Resolves with the command's JSON result; rejects with its error text.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Returns a function that stops listening.
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __ZUB__?: Transport;
  }
}

let override: Transport | null = null;

export function setTransport(t: Transport | null): void {
  override = t;
}

function unavailable(): Promise<never> {
  return Promise.reject("native bridge unavailable");
}

export function transport(): Transport {
  if (override) return override;
  const b = typeof window !== "undefined" ? window.__ZUB__ : undefined;
  if (b) return b;
  return { invoke: unavailable, listen: () => () => {} };
}
