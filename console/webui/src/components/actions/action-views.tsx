import { AlertTriangle, CheckCircle2, LoaderCircle, X } from "lucide-react";
import { useCallback, useEffect, type ReactNode } from "react";
import { useAction, useActionRegistry } from "../../actions/provider";
import type { ActionRecord, ActionSpec } from "../../actions/registry";
import { cn } from "../../lib/cn";
import { isServerTooOld } from "../../lib/messages";
import { Button, type ButtonProps } from "../ui/button";
import { Spinner } from "../ui/blocks";
import { cardPercent, messageLine, toastRecords } from "./progress";

export const AUTO_DISMISS_MS = 4000;

export function ActionCard({
  record,
  onDismiss,
  onRestart,
}: {
  record: ActionRecord;
  onDismiss?: () => void;
  onRestart?: () => void;
}) {
  const { status } = record;
  // A success that needs the user stays until it is closed, like a failure.
  const warned = status === "succeeded" && !!record.warning;
  useEffect(() => {
    if (status !== "succeeded" || warned || !onDismiss) return;
    const t = setTimeout(onDismiss, AUTO_DISMISS_MS);
    return () => clearTimeout(t);
  }, [status, warned, onDismiss]);
  const percent = cardPercent(record);
  const frame =
    status === "failed"
      ? "border-bad/45"
      : warned
        ? "border-warn/45"
        : status === "succeeded"
          ? "border-good/40"
          : "border-accent/40";
  return (
    <div
      role="status"
      aria-live="polite"
      data-action-key={record.key}
      data-status={warned ? "warning" : status}
      className={cn("pointer-events-auto rounded-xl border bg-panel p-3 shadow-lg", frame)}
    >
      <div className="flex items-start gap-2.5">
        <div className="mt-0.5 shrink-0">
          {status === "running" ? (
            <LoaderCircle aria-hidden className="size-4 animate-spin text-accent-hi" />
          ) : status === "failed" || warned ? (
            <AlertTriangle aria-hidden className={cn("size-4", warned ? "text-warn" : "text-bad")} />
          ) : (
            <CheckCircle2 aria-hidden className="size-4 text-good" />
          )}
        </div>
        <div className="min-w-0 flex-1">
          <div className="text-[13px] font-medium text-ink">{record.label}</div>
          <div className="mt-0.5 text-[12px] break-words whitespace-pre-wrap text-muted">{messageLine(record)}</div>
          {percent !== null && (
            <div className="mt-2 h-1 overflow-hidden rounded-full bg-line">
              <div className="h-full bg-accent" style={{ width: `${percent}%` }} />
            </div>
          )}
          {status === "failed" && onRestart && isServerTooOld(record.error ?? "") && (
            <Button variant="outline" size="sm" className="mt-2" onClick={onRestart}>
              重启服务并重连
            </Button>
          )}
        </div>
        {onDismiss && (
          <button
            type="button"
            aria-label="关闭"
            onClick={onDismiss}
            className="shrink-0 rounded p-0.5 text-faint hover:bg-panel-hi hover:text-ink"
          >
            <X aria-hidden className="size-3.5" />
          </button>
        )}
      </div>
    </div>
  );
}

function DismissableCard({ record, onRestart }: { record: ActionRecord; onRestart?: () => void }) {
  const { dismiss } = useActionRegistry();
  const key = record.key;
  // Stable per key, so the auto-dismiss timer restarts only when the status does.
  const onDismiss = useCallback(() => dismiss(key), [dismiss, key]);
  const finished = record.status !== "running";
  return (
    <ActionCard
      record={record}
      onDismiss={finished ? onDismiss : undefined}
      onRestart={finished ? onRestart : undefined}
    />
  );
}

export function ActionStatus({ actionKey, onRestart }: { actionKey: string; onRestart?: () => void }) {
  const { state } = useActionRegistry();
  const record = state.records.get(actionKey);
  if (!record || record.dismissed) return null;
  if (record.status === "succeeded" && record.kind === "read" && !record.warning) return null;
  return (
    <div className="mb-3">
      <DismissableCard record={record} onRestart={onRestart} />
    </div>
  );
}

export function ActionToasts({ onRestart }: { onRestart?: () => void }) {
  const { state } = useActionRegistry();
  const shown = toastRecords(state.records.values());
  if (shown.length === 0) return null;
  // Taller than the window, the stack scrolls, so no card is pushed off it.
  return (
    <div
      data-testid="action-toasts"
      className="pointer-events-none fixed right-6 bottom-6 z-50 flex max-h-[calc(100vh-3rem)] w-[min(26rem,calc(100vw-3rem))] flex-col gap-2 overflow-y-auto overscroll-contain"
    >
      {shown.map((r) => (
        <DismissableCard key={r.key} record={r} onRestart={onRestart} />
      ))}
    </div>
  );
}

export interface ActionButtonProps<T> extends Omit<ButtonProps, "onClick"> {
  spec: ActionSpec;
  action: () => Promise<T>;
  runningLabel?: ReactNode;
  onSuccess?: (value: T) => unknown;
  // The warning that a value calls for (the registry's run option).
  warning?: (value: T) => string | undefined;
}

export function ActionButton<T>({
  spec,
  action,
  runningLabel,
  onSuccess,
  warning,
  disabled,
  children,
  ...rest
}: ActionButtonProps<T>) {
  const a = useAction(spec);
  const onClick = async () => {
    const outcome = await a.run(action, { warning });
    if (outcome.ok) await onSuccess?.(outcome.value);
  };
  return (
    <Button {...rest} disabled={disabled || a.blocked} onClick={() => void onClick()}>
      {a.running ? (
        <>
          <Spinner />
          {runningLabel ?? spec.label}
        </>
      ) : (
        children
      )}
    </Button>
  );
}
