// The write-back view's actions and the reading of its answers.
import { ActionResources, actionSpec } from "../../actions/registry";
import type { Tone } from "../../components/ui/badge";

export const scopeKeyOf = (root: string) => root || "global";

export const writebackSpecs = (deviceId: string, root: string, label: string) => {
  const scope = scopeKeyOf(root);
  const resources = [ActionResources.workspace(root)];
  return {
    preview: actionSpec(`write:preview:${deviceId}:${scope}`, "预览写回内容", deviceId, resources, "read"),
    pushPersonal: actionSpec(
      `operation:push-personal:${deviceId}:${scope}`,
      `写回 ${label} 个人资产`,
      deviceId,
      resources,
      "operation",
      "个人资产已写回",
    ),
    pushSecrets: actionSpec(
      `operation:push-secrets:${deviceId}:${scope}`,
      `提交 ${label} 密钥`,
      deviceId,
      resources,
      "operation",
      "密钥已提交",
    ),
  };
};

export interface PushChange {
  Path?: string;
  Op?: string;
  Quadrant?: string;
}

export interface PushPreview {
  ZubSkippedReason?: string;
  Changes?: PushChange[] | null;
}

export interface PushPersonalResult {
  ZubPushedCount?: number;
  ZubSkippedReason?: string;
  SecretsSkippedReason?: string;
}

export interface PushSecretsResult {
  CreatedCount?: number;
  UpdatedCount?: number;
  SkippedReason?: string;
}

export function opTone(op: string): Tone {
  if (op === "删除") return "bad";
  if (op === "新建") return "good";
  return "warn";
}
