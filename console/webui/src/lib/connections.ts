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

// Why the saved connections could not be read: the file and the reason, as the
// native side names them ("读取设备连接文件 "<path>" 失败: <reason>", or "解析…",
// with the path as a JSON string). Any other failure text is the reason alone.
export interface UnreadableConnections {
  path: string;
  reason: string;
}

const UNREADABLE_FILE = /^(?:读取|解析)设备连接文件 ("(?:[^"\\]|\\.)*") 失败: ([\s\S]*)$/;

export function unreadableConnections(error: string): UnreadableConnections {
  const m = UNREADABLE_FILE.exec(error);
  if (m) {
    try {
      return { path: JSON.parse(m[1]) as string, reason: m[2] };
    } catch {
      // Not a JSON string after all: the whole text is the reason.
    }
  }
  return { path: "", reason: error };
}
