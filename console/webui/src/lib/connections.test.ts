import { describe, expect, it } from "vitest";
import { newConnectionDraft } from "../app/model";
import { endpointText, kindLabel, unreadableConnections } from "./connections";

describe("connection texts", () => {
  const c = { ...newConnectionDraft(), ssh_host: "dev@box:36000", host: "10.0.0.2", port: 50051 };
  it.each([
    ["local", false, "本机 zub-server", "本机"],
    ["ssh", false, "dev@box:36000 → 127.0.0.1:47653", "SSH 隧道"],
    ["remote", true, "https://10.0.0.2:50051", "TLS gRPC"],
    ["remote", false, "http://10.0.0.2:50051", "TLS gRPC"],
    ["other", true, "https://10.0.0.2:50051", "TLS gRPC"],
  ])("%s (tls %s): %s, %s", (kind, tls, endpoint, label) => {
    expect(endpointText({ ...c, kind, tls })).toBe(endpoint);
    expect(kindLabel(kind)).toBe(label);
  });
});

describe("unreadableConnections", () => {
  it.each([
    [
      "a file that does not parse",
      '解析设备连接文件 "/home/me/.config/zub-console/connections.json" 失败: duplicate field `id` at line 1 column 15',
      "/home/me/.config/zub-console/connections.json",
      "duplicate field `id` at line 1 column 15",
    ],
    [
      "a file that cannot be read",
      '读取设备连接文件 "/c/connections.json" 失败: not a regular file',
      "/c/connections.json",
      "not a regular file",
    ],
    [
      "a path with quotes, a backslash and the separator in it",
      '解析设备连接文件 "/a \\"b\\\\ 失败: c/connections.json" 失败: syntax error\nat line 2',
      '/a "b\\ 失败: c/connections.json',
      "syntax error\nat line 2",
    ],
    ["another failure", "创建目录失败: Permission denied", "", "创建目录失败: Permission denied"],
    ["a path that is no JSON string", '读取设备连接文件 "\\x" 失败: r', "", '读取设备连接文件 "\\x" 失败: r'],
  ])("%s", (_name, error, path, reason) => {
    expect(unreadableConnections(error)).toEqual({ path, reason });
  });
});
