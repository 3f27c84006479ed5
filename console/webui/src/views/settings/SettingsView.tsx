// The settings view: the console's own update panel, the connected device's
// server configuration, the restart of its instance, the local cleanup (local
// connections only) and a few facts about the device.
import { RotateCw } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useActionRegistry } from "../../actions/provider";
import { ActionResources, actionSpec } from "../../actions/registry";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import {
  Card,
  CardBody,
  CardFooter,
  CardHeader,
  InfoRow,
  Page,
  PageHeader,
  PageScroll,
  SettingsSection,
} from "../../components/layout/page";
import { CheckboxChip, SelectInput, TextInput } from "../../components/layout/form";
import { Badge } from "../../components/ui/badge";
import { Notice } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import type { DeviceSummary, GlobalSettings } from "../../app/model";
import { callMethod } from "../../ipc/commands";
import type { PingInfo } from "../../ipc/types";
import { toggleItem } from "../../lib/text";
import { flagOf, textOf, textsOf } from "../../lib/values";
import { LocalCleanupSection } from "./LocalCleanupSection";
import { formFromSettings, repoAuthFailure, savePayload, settingsChanged, type SettingsForm } from "./settings-form";

export interface SettingsViewProps {
  deviceId: string;
  isLocal: boolean;
  globalSettings: GlobalSettings | null;
  setGlobalSettings: (settings: GlobalSettings) => void;
  deviceSummary: DeviceSummary | null;
  ping: PingInfo | null;
  // The console-update panel, built by the root with the focus counter.
  updatePanel: ReactNode;
  onSaved: () => Promise<unknown>;
  onRestart: () => Promise<unknown>;
}

export const settingsSpecs = (deviceId: string) => ({
  save: actionSpec(
    `settings:save:${deviceId}`,
    "保存设备配置",
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
    "设备配置已保存",
  ),
  // Never run from here: it tells whether the restart flow would be admitted.
  restart: actionSpec(`session:restart:${deviceId}`, "重启服务并重连", deviceId, [ActionResources.session], "session"),
});

// Saves, then reads the settings back: the answer of the read is what the
// device now holds.
export async function saveSettings(form: SettingsForm, actionKey: string): Promise<GlobalSettings> {
  const answer = await callMethod("save_global_settings", "", "global", savePayload(form), actionKey);
  const failure = repoAuthFailure(answer);
  if (failure) throw new Error(failure);
  return callMethod<GlobalSettings>("load_global_settings", "", "global", {}, actionKey);
}

export function SettingsView({
  deviceId,
  isLocal,
  globalSettings,
  setGlobalSettings,
  deviceSummary,
  ping,
  updatePanel,
  onSaved,
  onRestart,
}: SettingsViewProps) {
  const registry = useActionRegistry();
  const specs = settingsSpecs(deviceId);
  const [form, setForm] = useState<SettingsForm>(() => formFromSettings(globalSettings));
  const set = (patch: Partial<SettingsForm>) => setForm((f) => ({ ...f, ...patch }));
  const changed = settingsChanged(form, globalSettings);
  const restartBlocked = registry.blockedBy(specs.restart) !== undefined;

  const available = textsOf(globalSettings?.AvailableIDEs);
  const effective = textsOf(globalSettings?.EffectiveIDEs);
  const editor = textOf(globalSettings?.ConfiguredEditor);
  const repoConnected = flagOf(globalSettings?.RepoConnected);
  const projects = Array.isArray(deviceSummary?.Projects) ? deviceSummary.Projects.length : 0;

  return (
    <Page data-testid="view-settings">
      <PageHeader title="设置" description="Console 与当前目标设备的设置按分区列在这里。" />
      <PageScroll>
        <div className="flex max-w-[56rem] flex-col gap-4">
          {updatePanel}
          <div className="empty:hidden">
            <ActionStatus actionKey={specs.save.key} />
          </div>
          <Card data-testid="settings-device">
            <CardHeader
              title="设备配置"
              description="以下配置属于当前目标设备上的 zub-server；保存时会校验私仓是否可达。"
            />
            <CardBody className="divide-y divide-line py-0">
              <SettingsSection
                title="Zub 私仓"
                description="资产与项目清单的来源。保存前需要在这台设备上配置好 Git 凭据。"
              >
                <TextInput
                  aria-label="Zub 私仓"
                  className="font-mono"
                  value={form.repoUrl}
                  onChange={(e) => set({ repoUrl: e.target.value })}
                />
                {repoConnected ? (
                  <div className="flex min-w-0 items-center gap-2 text-[12px]">
                    <Badge tone="good">已连接</Badge>
                    <span className="min-w-0 truncate font-mono text-muted">
                      {textOf(globalSettings?.ConnectedRepoURL) || textOf(globalSettings?.RepoURL)}
                    </span>
                  </div>
                ) : (
                  <Notice text="私仓尚未连接，资产列表会是空的。检查地址与 Git 凭据后重新保存。" />
                )}
              </SettingsSection>
              <SettingsSection title="服务空闲退出" description="zub-server 在无请求后自动退出的时长，例如 30m、2h。">
                <TextInput
                  aria-label="服务空闲退出"
                  className="max-w-[10rem]"
                  value={form.idleTimeout}
                  onChange={(e) => set({ idleTimeout: e.target.value })}
                />
              </SettingsSection>
              <SettingsSection
                title="解锁有效期"
                description="一次解锁在这台设备上的寿命，例如 4h、30m。到期即丢弃进程内 session，云端会话是否还在不作数。"
              >
                <TextInput
                  aria-label="解锁有效期"
                  className="max-w-[10rem]"
                  value={form.sessionTimeout}
                  onChange={(e) => set({ sessionTimeout: e.target.value })}
                />
                <div>
                  <CheckboxChip
                    label="到期后使用已保存的主密码自动重新解锁"
                    checked={form.autoReunlock}
                    onChange={(v) => set({ autoReunlock: v })}
                  />
                </div>
                <div className="text-[12px] text-faint">
                  关闭后，到期必须在认证页人工确认；有效期内 Bitwarden 会话提前失效时仍会静默恢复。
                </div>
              </SettingsSection>
              <SettingsSection
                title="内容对比工具"
                description="同步预览默认使用 Console 内置对比；也可指定本机 Git difftool 名称。后端未支持时会忽略这两个可选字段。"
              >
                <SelectInput
                  aria-label="内容对比工具"
                  className="max-w-[13rem]"
                  value={form.diffTool}
                  onChange={(e) => set({ diffTool: e.target.value })}
                >
                  <option value="internal">Console 内置</option>
                  <option value="git">Git difftool</option>
                </SelectInput>
                {form.diffTool === "git" && (
                  <TextInput
                    aria-label="Git difftool 名称"
                    className="max-w-[20rem] font-mono"
                    placeholder="例如 vscode、meld、beyondcompare"
                    value={form.diffToolName}
                    onChange={(e) => set({ diffToolName: e.target.value })}
                  />
                )}
              </SettingsSection>
              <SettingsSection title="目标 IDE" description="决定 rules / skills / MCP 配置写到哪些 IDE 目录。">
                {available.length > 0 && (
                  <div className="flex flex-wrap gap-2">
                    {available.map((ide) => (
                      <CheckboxChip
                        key={ide}
                        label={ide}
                        checked={form.ides.includes(ide)}
                        onChange={() => set({ ides: toggleItem(form.ides, ide) })}
                      />
                    ))}
                  </div>
                )}
                <div className="text-[12px] text-faint">
                  当前生效：{effective.length ? effective.join(" · ") : "—"}
                  {editor && ` · 配置的编辑器 ${editor}`}
                </div>
              </SettingsSection>
            </CardBody>
            <CardFooter>
              <ActionButton
                spec={specs.save}
                runningLabel="保存中…"
                disabled={!changed}
                action={() => saveSettings(form, specs.save.key)}
                onSuccess={async (value) => {
                  setGlobalSettings(value);
                  setForm(formFromSettings(value));
                  await onSaved();
                }}
              >
                保存设置
              </ActionButton>
              <span className="text-[12px] text-faint">{changed ? "有未保存的改动" : "与设备上的配置一致"}</span>
            </CardFooter>
          </Card>
          <Card data-testid="settings-instance">
            <CardHeader title="服务实例" description="一机单例：换过 zub-server 二进制后，旧实例不会加载新能力。" />
            <CardBody className="flex flex-wrap items-center gap-3">
              <Badge tone="quiet" className="font-mono">
                {textOf(ping?.version) || "版本未知"}
              </Badge>
              <span className="min-w-0 flex-1 text-[12px] text-faint">
                重启会断开当前 session，需要重新用主密码解锁。
              </span>
              <Button variant="outline" disabled={restartBlocked} onClick={() => void onRestart()}>
                <RotateCw aria-hidden className="size-4" />
                重启服务并重连
              </Button>
            </CardBody>
          </Card>
          {isLocal && <LocalCleanupSection deviceId={deviceId} onSaved={onSaved} />}
          <Card data-testid="settings-device-info">
            <CardHeader title="设备信息" />
            <CardBody>
              <InfoRow label="实例 ID" value={textOf(ping?.instance_id) || "—"} mono />
              <InfoRow label="平台" value={textOf(deviceSummary?.Platform) || "—"} />
              <InfoRow label="Home 目录" value={textOf(deviceSummary?.HomeDir) || "—"} mono />
              <InfoRow label="受管项目" value={`${projects} 个`} />
            </CardBody>
          </Card>
        </div>
      </PageScroll>
    </Page>
  );
}
