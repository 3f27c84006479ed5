// The page of one managed project: its actions, sub-pages and subscriptions;
// the binding form while the directory is not initialised.
import { CloudUpload, FileDiff, Link2, RefreshCw, Upload } from "lucide-react";
import { useAction } from "../../actions/provider";
import { projectLabel, type ProjectEntry } from "../../app/model";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import {
  Card,
  CardBody,
  CardHeader,
  LinkCard,
  LinkCardGrid,
  Page,
  PageFill,
  PageHeader,
  PageScroll,
} from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { callMethod } from "../../ipc/commands";
import { SubscriptionList } from "../../components/subscriptions/SubscriptionList";
import { BindingForm } from "./BindingForm";
import { projectPullSpec, removeSpec } from "./model";

export interface ProjectViewProps {
  deviceId: string;
  project: ProjectEntry;
  onPull: () => unknown;
  onSync: () => void;
  onBinding: () => void;
  onOverrides: () => void;
  onProvides: () => void;
  onWriteback: () => void;
  onBound: (project: ProjectEntry) => unknown;
  onRemoved: () => unknown;
}

function RemoveButton({ deviceId, project, onRemoved }: Pick<ProjectViewProps, "deviceId" | "project" | "onRemoved">) {
  const spec = removeSpec(deviceId, project.Root);
  return (
    <ActionButton
      spec={spec}
      variant="outline"
      runningLabel="移除中…"
      action={() => callMethod("remove_managed_project", "", "global", { Root: project.Root }, spec.key)}
      onSuccess={() => onRemoved()}
    >
      移除导入
    </ActionButton>
  );
}

const rootBadge = (root: string) => (
  <Badge tone="quiet" className="font-mono" title={root}>
    {root}
  </Badge>
);

export function ProjectView(props: ProjectViewProps) {
  const { deviceId, project } = props;
  const name = projectLabel(project);
  const pull = useAction(projectPullSpec(deviceId, project.Root));
  const remove = removeSpec(deviceId, project.Root);

  if (project.Initialized !== true) {
    return (
      <Page data-testid="view-project">
        <PageHeader
          title={`初始化 ${name}`}
          description="将在该目录创建 `.zub/config.yaml` 和变量模板；现有项目文件不会被修改。"
          meta={rootBadge(project.Root)}
          actions={<RemoveButton deviceId={deviceId} project={project} onRemoved={props.onRemoved} />}
        />
        <PageScroll>
          <div className="max-w-[48rem]">
            <Card>
              <CardHeader title="本仓项目" description="这个目录正在写的项目。名字必须已经在私仓里。" />
              <CardBody>
                <BindingForm deviceId={deviceId} project={project} onBound={props.onBound} />
              </CardBody>
            </Card>
          </div>
        </PageScroll>
      </Page>
    );
  }

  const error = typeof project.Error === "string" ? project.Error : "";
  return (
    <Page data-testid="view-project">
      <PageHeader
        title={name}
        description="主区是订阅；换绑、覆写、提供项与写回都在下级页。"
        meta={
          <>
            {rootBadge(project.Root)}
            {error && <Badge tone="bad">{error}</Badge>}
          </>
        }
        actions={
          <>
            <RemoveButton deviceId={deviceId} project={project} onRemoved={props.onRemoved} />
            <Button variant="outline" onClick={props.onSync}>
              检查更新
            </Button>
            <Button disabled={pull.blocked} onClick={() => void props.onPull()}>
              <RefreshCw aria-hidden className="size-4" />
              {pull.running ? "拉取中…" : "拉取"}
            </Button>
          </>
        }
      />
      <PageFill>
        <ActionStatus actionKey={remove.key} />
        <ActionStatus actionKey={projectPullSpec(deviceId, project.Root).key} />
        <LinkCardGrid className="mb-6">
          <LinkCard
            icon={<Link2 className="size-4" />}
            title="本仓项目"
            description="换一个名字，或在私仓里新建"
            onClick={props.onBinding}
          />
          <LinkCard
            icon={<FileDiff className="size-4" />}
            title="本地覆写"
            description="临时改已安装的资产，关联上游 Issue 或 PR"
            onClick={props.onOverrides}
          />
          <LinkCard
            icon={<Upload className="size-4" />}
            title="我提供的资产"
            description="作者视角：登记本项目对外提供的 Git 资产"
            onClick={props.onProvides}
          />
          <LinkCard
            icon={<CloudUpload className="size-4" />}
            title="写回与密钥"
            description="个人资产写入私仓，密钥写入 Bitwarden"
            onClick={props.onWriteback}
          />
        </LinkCardGrid>
        <div className="mb-3">
          <h2 className="text-[15px] font-semibold text-ink">订阅</h2>
          <p className="text-[12px] text-faint">从注册表选择要装到这个目录的项目。</p>
        </div>
        <SubscriptionList
          deviceId={deviceId}
          root={project.Root}
          plane="local"
          hint="保存后点「拉取」装进这个目录的 IDE。有新版本时用「检查更新」。"
        />
      </PageFill>
    </Page>
  );
}
