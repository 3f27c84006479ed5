import { Plus } from "lucide-react";
import { useEffect, useRef, type FormEvent } from "react";
import { Card, CardBody, CardFooter, CardHeader } from "../../components/layout/page";
import { CheckboxChip, Field, SelectInput, TextInput } from "../../components/layout/form";
import { Button } from "../../components/ui/button";
import type { ConnectProbe, SavedConnection } from "../../ipc/types";
import { deployState } from "./probe";
import { RemoteProbeNotice } from "./RemoteProbeNotice";

export interface ConnectionFormProps {
  draft: SavedConnection;
  setDraft: (draft: SavedConnection) => void;
  probe: ConnectProbe | null;
  provisionConfirm: string;
  setProvisionConfirm: (text: string) => void;
  onSaveConnect: () => void;
  onProbeRemote: () => void;
  onProvisionRemote: () => void;
  onResetDraft: () => void;
  busy: boolean;
}

function footerButton(
  action: "deploy" | "probe" | "save",
  busy: boolean,
  probe: ConnectProbe | null,
  enabled: { deploy: boolean; probe: boolean },
) {
  if (action === "deploy") {
    const text = busy ? "正在部署…" : probe?.ZubInstalled ? "完成配置并连接" : "一键部署并连接";
    return { text, enabled: !busy && enabled.deploy };
  }
  if (action === "probe") {
    const text = busy ? "正在检测…" : probe ? "重新检测" : "检测设备";
    return { text, enabled: !busy && enabled.probe };
  }
  return { text: busy ? "保存并连接中…" : "保存并连接", enabled: !busy };
}

export function ConnectionForm({
  draft,
  setDraft,
  probe,
  provisionConfirm,
  setProvisionConfirm,
  onSaveConnect,
  onProbeRemote,
  onProvisionRemote,
  onResetDraft,
  busy,
}: ConnectionFormProps) {
  const editing = draft.id !== "";
  const state = deployState(draft, probe, provisionConfirm);
  const button = footerButton(state.action, busy, probe, { deploy: state.canDeploy, probe: state.target !== "" });
  const patch = (p: Partial<SavedConnection>) => setDraft({ ...draft, ...p });

  // A form that opens (a new draft, or another device to edit) takes the focus
  // on its first field.
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), [draft.id]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!button.enabled) return;
    if (state.action === "deploy") onProvisionRemote();
    else if (state.action === "probe") onProbeRemote();
    else onSaveConnect();
  };

  return (
    <Card className="w-full lg:w-[22rem] lg:shrink-0" data-testid="connection-form">
      <CardHeader
        title={editing ? "编辑设备" : "添加设备"}
        description={editing ? draft.label : "检测通过后保存并连接"}
        action={
          editing && (
            <Button variant="ghost" size="sm" disabled={busy} onClick={onResetDraft}>
              <Plus aria-hidden className="size-3.5" />
              新建
            </Button>
          )
        }
      />
      <form onSubmit={submit} className="flex flex-col" noValidate>
        <CardBody className="flex flex-col gap-3">
          <Field label="名称">
            <TextInput ref={nameRef} value={draft.label} onChange={(e) => patch({ label: e.target.value })} />
          </Field>
          <Field label="连接方式">
            <SelectInput value={draft.kind} onChange={(e) => patch({ kind: e.target.value })}>
              <option value="local">本机</option>
              <option value="ssh">SSH</option>
              <option value="remote">TLS gRPC</option>
            </SelectInput>
          </Field>
          {draft.kind === "ssh" && (
            <>
              <Field label="SSH 主机" hint="支持 Host 别名、主机名、user@host，或 host:36000。密钥仍由 SSH 配置管理。">
                <TextInput
                  className="font-mono"
                  placeholder="例如 devbox.example.com:36000"
                  spellCheck={false}
                  autoCapitalize="off"
                  value={draft.ssh_host}
                  onChange={(e) => patch({ ssh_host: e.target.value, ssh_user: "", host: "127.0.0.1", port: 47653 })}
                />
              </Field>
              {probe && <RemoteProbeNotice probe={probe} />}
              {state.firstDeploy && !state.blocked && (
                <Field
                  label={`键入 ${state.target} 以确认首次部署`}
                  hint="首次部署会通过 SSH 向目标机注入并执行安装脚本。"
                >
                  <TextInput
                    className="font-mono"
                    spellCheck={false}
                    autoCapitalize="off"
                    value={provisionConfirm}
                    onChange={(e) => setProvisionConfirm(e.target.value)}
                  />
                </Field>
              )}
            </>
          )}
          {draft.kind === "remote" && (
            <>
              <div className="flex gap-2">
                <Field label="gRPC Host" className="min-w-0 flex-1">
                  <TextInput
                    className="font-mono"
                    spellCheck={false}
                    value={draft.host}
                    onChange={(e) => patch({ host: e.target.value })}
                  />
                </Field>
                <Field label="端口" className="w-24 shrink-0">
                  <TextInput
                    type="number"
                    min={0}
                    max={65535}
                    value={draft.port === 0 ? "" : draft.port}
                    onChange={(e) => patch({ port: e.target.value === "" ? 0 : Number(e.target.value) || 0 })}
                  />
                </Field>
              </div>
              <CheckboxChip
                label="启用 TLS（远程直连必须开启）"
                checked={draft.tls}
                onChange={(tls) => patch({ tls })}
              />
              <Field label="证书服务器名（可选）">
                <TextInput
                  className="font-mono"
                  spellCheck={false}
                  value={draft.tls_server_name}
                  onChange={(e) => patch({ tls_server_name: e.target.value })}
                />
              </Field>
            </>
          )}
          <Field label="Bitwarden 邮箱（可选）" hint="填了就不用每次解锁时再输一遍。">
            <TextInput
              autoComplete="username"
              value={draft.auth_email}
              onChange={(e) => patch({ auth_email: e.target.value })}
            />
          </Field>
          {draft.password_saved && (
            <div className="text-[12px] text-good">
              这个连接的主密码已加密保存在系统凭据库，可在下次解锁时取消保存。
            </div>
          )}
        </CardBody>
        <CardFooter>
          <Button type="submit" variant="accent" className="w-full" disabled={!button.enabled}>
            {button.text}
          </Button>
        </CardFooter>
      </form>
    </Card>
  );
}
