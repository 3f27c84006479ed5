import { KeyRound, RefreshCw } from "lucide-react";
import { useAction } from "../../actions/provider";
import { ActionResources, actionSpec } from "../../actions/registry";
import { ActionStatus } from "../../components/actions/action-views";
import { LinkCard, LinkCardGrid, Page, PageFill, PageHeader } from "../../components/layout/page";
import { SubscriptionList } from "../../components/subscriptions/SubscriptionList";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";

export interface GlobalAssetsViewProps {
  deviceId: string;
  repoUrl?: string;
  onPull: () => unknown;
  onSync: () => void;
  onWriteback: () => void;
}

// The same description the root's pull flow runs for the Global workspace, so
// this view's button and status follow that action.
export const globalPullSpec = (deviceId: string) =>
  actionSpec(
    `operation:pull:${deviceId}:global`,
    "正在拉取 Global 资产",
    deviceId,
    [ActionResources.globalWorkspace],
    "operation",
    "Global 资产拉取完成",
  );

export function GlobalAssetsView({ deviceId, repoUrl, onPull, onSync, onWriteback }: GlobalAssetsViewProps) {
  const spec = globalPullSpec(deviceId);
  const pull = useAction(spec);
  return (
    <Page data-testid="view-global">
      <PageHeader
        title="Global 资产"
        description="装到这台设备用户环境的 bundle，不属于任何单个项目。"
        meta={
          repoUrl ? (
            <Badge tone="quiet" className="font-mono">
              {repoUrl}
            </Badge>
          ) : undefined
        }
        actions={
          <>
            <Button variant="outline" onClick={onSync}>
              检查更新
            </Button>
            <Button variant="accent" disabled={pull.blocked} onClick={() => void onPull()}>
              <RefreshCw aria-hidden className={pull.running ? "size-4 animate-spin" : "size-4"} />
              {pull.running ? "拉取中…" : "拉取"}
            </Button>
          </>
        }
      />
      <PageFill>
        <ActionStatus actionKey={spec.key} />
        <LinkCardGrid className="mb-4">
          <LinkCard
            icon={<KeyRound className="size-4" />}
            title="写回与密钥"
            description="个人资产写入私仓，密钥写入 Bitwarden"
            onClick={onWriteback}
          />
        </LinkCardGrid>
        <SubscriptionList
          deviceId={deviceId}
          root=""
          plane="global"
          hint="保存后点「拉取」装到这台机器的 IDE。有新版本时用「检查更新」。"
        />
      </PageFill>
    </Page>
  );
}
