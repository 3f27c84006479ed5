// How a saved connection is named on screen: where it points and by which way.
import type { SavedConnection } from "../ipc/types";

export function endpointText(c: Pick<SavedConnection, "kind" | "ssh_host" | "host" | "port" | "tls">): string {
  if (c.kind === "local") return "本机 zub-server";
  if (c.kind === "ssh") return `${c.ssh_host} → 127.0.0.1:47653`;
  return `${c.tls ? "https" : "http"}://${c.host}:${c.port}`;
}

export function kindLabel(kind: string): string {
  if (kind === "local") return "本机";
  if (kind === "ssh") return "SSH 隧道";
  return "TLS gRPC";
}
