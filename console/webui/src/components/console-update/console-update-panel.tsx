// The card through which the user sees and drives the update of the console
// program itself. It only shows and calls: the root holds the update state
// and the three handlers.
import { RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { ActionButton, ActionStatus } from "../actions/action-views";
import { SelectInput } from "../layout/form";
import { Card, CardBody, CardHeader } from "../layout/page";
import { Badge, type Tone } from "../ui/badge";
import { Notice } from "../ui/blocks";
import { actionSpec, ActionResources } from "../../actions/registry";
import { cn } from "../../lib/cn";
import type { ConsoleUpdateView } from "../../ipc/update";

export const FOCUS_RING_MS = 1600;
const DEFAULT_CHANNELS = ["stable", "dev"];

export const updateCheckSpec = actionSpec(
  "console:update:check",
  "检查 Console 更新",
  "console",
  [ActionResources.consoleUpdate],
  "read",
);
export const updateInstallSpec = actionSpec(
  "console:update:install",
  "下载并安装 Console 更新",
  "console",
  [ActionResources.consoleUpdate],
  "session",
);

export interface ConsoleUpdatePanelProps {
  status: ConsoleUpdateView | null;
  error: string;
  focusSignal?: number;
  onCheck: () => Promise<unknown>;
  onInstall: () => Promise<unknown>;
  onChannelChange: (channel: string) => Promise<void>;
}

// What the panel shows of the check result.
export interface UpdateSummary {
  badge: { tone: Tone; text: string };
  availableVersion: string;
  releaseNotes: string;
  failure: string;
  fallback: string;
}

export function summarizeUpdate(status: ConsoleUpdateView | null): UpdateSummary {
  const out: UpdateSummary = {
    badge: { tone: "quiet", text: "尚未完成检查" },
    availableVersion: "",
    releaseNotes: "",
    failure: "",
    fallback: "",
  };
  const kind = status?.result.kind;
  switch (kind?.case) {
    case "updateAvailable":
      out.availableVersion = kind.value.version;
      out.releaseNotes = kind.value.releaseNotesMarkdown;
      out.badge = { tone: "warn", text: `可更新至 ${kind.value.version}` };
      break;
    case "upToDate":
      out.badge = { tone: "good", text: "已是最新版本" };
      break;
    case "throttled":
      out.badge = { tone: "quiet", text: "检查已节流" };
      break;
    case "fallbackRequired":
      out.fallback = kind.value.message;
      out.badge = { tone: "warn", text: "需要手动更新" };
      break;
    case "failed":
      out.failure = kind.value.error?.message ?? "";
      out.badge = { tone: "warn", text: "检查失败" };
      break;
  }
  return out;
}

export function ConsoleUpdatePanel({
  status,
  error,
  focusSignal = 0,
  onCheck,
  onInstall,
  onChannelChange,
}: ConsoleUpdatePanelProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [ring, setRing] = useState(false);
  useEffect(() => {
    if (!focusSignal) return;
    ref.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    setRing(true);
    const timer = setTimeout(() => setRing(false), FOCUS_RING_MS);
    return () => clearTimeout(timer);
  }, [focusSignal]);

  const summary = summarizeUpdate(status);
  const channels = status?.allowedChannels.length ? status.allowedChannels : DEFAULT_CHANNELS;
  const selected = status?.channel || channels[0];

  return (
    <div ref={ref} className="scroll-mt-4">
      <Card
        data-testid="console-update-panel"
        data-focus-ring={ring ? "on" : undefined}
        className={cn("transition-shadow", ring && "ring-2 ring-accent")}
      >
        <CardHeader
          title="Console 更新"
          description="属于本机程序壳，不经过当前连接的 zub-server，也不会更新远端设备。"
        />
        <CardBody className="flex flex-col gap-3">
          <div>
            <ActionStatus actionKey={updateCheckSpec.key} />
            <ActionStatus actionKey={updateInstallSpec.key} />
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <Badge tone="quiet" className="font-mono" data-testid="console-update-version">
              当前 {status?.currentVersion || "版本未知"}
            </Badge>
            <Badge tone={summary.badge.tone} data-testid="console-update-result">
              {summary.badge.text}
            </Badge>
          </div>
          <label className="flex items-center gap-3 text-[12px] text-muted">
            <span className="shrink-0">更新渠道</span>
            <SelectInput
              className="max-w-[10rem]"
              aria-label="更新渠道"
              value={selected}
              disabled={!status}
              onChange={(e) => {
                const channel = e.target.value;
                if (channel !== selected) onChannelChange(channel).catch(() => {});
              }}
            >
              {channels.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </SelectInput>
          </label>
          <p className="text-[12px] text-faint">
            Console 启动时由更新引擎检查；成功后 24 小时内由引擎节流。只检查，不会自动安装。 默认渠道是
            stable；可改并保存，检查与安装都跟所选渠道。
          </p>
          {error && <Notice text={`自动检查失败：${error}`} />}
          {summary.failure && <Notice text={summary.failure} />}
          {summary.fallback && <Notice text={summary.fallback} />}
          {summary.releaseNotes && (
            <div
              data-testid="console-update-notes"
              className="max-h-[10rem] overflow-y-auto rounded-lg border border-line bg-surface px-3 py-2 text-[12px] whitespace-pre-wrap text-muted"
            >
              {summary.releaseNotes}
            </div>
          )}
          <div className="flex flex-wrap gap-2">
            <ActionButton spec={updateCheckSpec} action={onCheck} variant="outline">
              <RefreshCw className="size-3.5" />
              检查更新
            </ActionButton>
            {summary.availableVersion && (
              <ActionButton
                spec={updateInstallSpec}
                action={onInstall}
                runningLabel="下载更新中…"
                data-testid="console-update-install"
              >
                {status?.canAutoInstall ? "下载并安装" : "下载安装包"}
              </ActionButton>
            )}
          </div>
        </CardBody>
      </Card>
    </div>
  );
}
