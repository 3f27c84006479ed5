import { Notice, WarningList } from "../../components/ui/blocks";
import type { ConnectProbe } from "../../ipc/types";

// What the last probe of an SSH target found, in the one line or list that
// decides the next step.
export function RemoteProbeNotice({ probe }: { probe: ConnectProbe }) {
  if (!probe.Reachable) {
    return <Notice tone="bad" text={probe.SSHError || "SSH 无法连接，请先确认终端中可以免交互登录。"} />;
  }
  const blockers = probe.Blockers ?? [];
  if (blockers.length > 0) return <WarningList title="暂时无法部署" items={blockers} />;
  if (probe.ListenReady) {
    const suffix = probe.ZubVersion ? ` · ${probe.ZubVersion}` : "";
    return (
      <Notice tone="info" text={`已就绪：${probe.OS ?? ""}/${probe.Arch ?? ""}${suffix}。连接时会自动拉起远端服务。`} />
    );
  }
  const warnings = probe.Warnings ?? [];
  return (
    <div className="flex flex-col gap-2">
      <Notice
        tone="warn"
        text={
          probe.ZubInstalled
            ? "Zub 已安装，但固定监听端口尚未配置。可以自动完成配置。"
            : "目标机满足条件，但尚未安装 Zub。首次部署会在远端执行安装脚本。"
        }
      />
      {warnings.length > 0 && <WarningList title="注意事项" items={warnings} />}
    </div>
  );
}
