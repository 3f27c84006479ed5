import { describe, expect, it } from "vitest";
import { newConnectionDraft } from "../app/model";
import { endpointText, kindLabel } from "./connections";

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
