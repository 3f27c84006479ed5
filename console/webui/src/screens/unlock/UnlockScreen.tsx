import { LockKeyhole } from "lucide-react";
import { useEffect, useRef, type FormEvent, type ReactNode } from "react";
import { Card, Page } from "../../components/layout/page";
import { CheckboxChip, Field, TextInput } from "../../components/layout/form";
import { Notice } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import type { PingInfo } from "../../ipc/types";
import { shortId } from "../../lib/text";

export interface UnlockScreenProps {
  deviceLabel: string;
  ping: PingInfo | null;
  email: string;
  setEmail: (v: string) => void;
  password: string;
  setPassword: (v: string) => void;
  totp: string;
  setTotp: (v: string) => void;
  need2fa: boolean;
  rememberPassword: boolean;
  setRememberPassword: (v: boolean) => void;
  onUnlock: () => void;
  onBack: () => void;
  busy: boolean;
  updatePanel: ReactNode;
  // Why the device came back to this screen after a sign-in (a lock failure's
  // text), shown instead of signing in again by itself.
  lockNotice?: string;
}

// The sign-in form for the current connection's server. Keeps nothing: every
// field belongs to the root, and submitting runs the root's unlock.
export function UnlockScreen(props: UnlockScreenProps) {
  const { deviceLabel, ping, email, password, totp, need2fa, busy } = props;
  const emailRef = useRef<HTMLInputElement>(null);
  const totpRef = useRef<HTMLInputElement>(null);
  useEffect(() => emailRef.current?.focus(), []);
  // The code field takes the focus when the server asks for a code, and again
  // after each unlock that leaves it asking (a mistyped code).
  useEffect(() => {
    if (need2fa && !busy) totpRef.current?.focus();
  }, [need2fa, busy]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy) props.onUnlock();
  };

  return (
    <Page data-testid="screen-unlock">
      <div className="flex min-h-0 flex-1 overflow-y-auto p-6">
        <div className="m-auto grid w-full max-w-4xl gap-6 md:grid-cols-2 md:items-start">
          <div className="flex min-w-0 flex-col gap-3">
            <Card className="p-5">
              <div className="flex size-9 items-center justify-center rounded-lg bg-accent/15 text-accent-hi">
                <LockKeyhole aria-hidden className="size-4.5" />
              </div>
              <h1 className="mt-3 text-lg font-semibold break-words text-ink">解锁 {deviceLabel}</h1>
              <p className="mt-1 text-[12px] text-muted">
                实例 <span className="font-mono">{shortId(ping?.instance_id)}</span> 已锁定。 凭据只发送给这台
                zub-server，保存在它的进程内存里。
              </p>
              {props.lockNotice && <Notice tone="warn" className="mt-3" text={props.lockNotice} />}
              <form onSubmit={submit} className="mt-4 flex flex-col gap-3">
                <Field label="Bitwarden 邮箱">
                  <TextInput
                    ref={emailRef}
                    autoComplete="username"
                    value={email}
                    onChange={(e) => props.setEmail(e.target.value)}
                  />
                </Field>
                <Field label="主密码">
                  <TextInput
                    type="password"
                    autoComplete="current-password"
                    value={password}
                    onChange={(e) => props.setPassword(e.target.value)}
                  />
                </Field>
                {need2fa && (
                  <Field label="两步验证码" hint="来自验证器或邮件的一次性验证码。">
                    <TextInput
                      ref={totpRef}
                      inputMode="numeric"
                      autoComplete="one-time-code"
                      className="tnum"
                      value={totp}
                      onChange={(e) => props.setTotp(e.target.value)}
                    />
                  </Field>
                )}
                <CheckboxChip
                  className="self-start"
                  label="用系统凭据库保存这个连接的主密码"
                  checked={props.rememberPassword}
                  onChange={props.setRememberPassword}
                />
                <p className="text-[12px] text-faint">
                  保存后，解锁有效期内 Bitwarden 会话失效由 zub-server 用内存里的主密码自行续上，不再回到这一页。
                </p>
                <div className="flex gap-2">
                  <Button type="submit" variant="accent" className="flex-1" disabled={busy}>
                    {busy ? "解锁中…" : "解锁"}
                  </Button>
                  <Button variant="ghost" disabled={busy} onClick={props.onBack}>
                    返回
                  </Button>
                </div>
              </form>
            </Card>
            <p className="text-center text-[12px] text-faint">
              session 只存在于 zub-server 进程内存，到设置页的解锁有效期（默认 4 小时）后失效，不落盘。
            </p>
          </div>
          <div className="min-w-0">{props.updatePanel}</div>
        </div>
      </div>
    </Page>
  );
}
