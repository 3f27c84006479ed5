// Re-binds an initialised project directory to another repository project.
import { projectLabel, type ProjectEntry } from "../../app/model";
import { Card, CardBody, Page, PageHeader, PageScroll } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { BindingForm } from "./BindingForm";

export interface BindingViewProps {
  deviceId: string;
  project: ProjectEntry;
  onBound: (project: ProjectEntry) => unknown;
  onBack: () => void;
}

export function BindingView({ deviceId, project, onBound, onBack }: BindingViewProps) {
  return (
    <Page data-testid="view-binding">
      <PageHeader
        title="本仓项目"
        description="这个目录正在写的项目。名字必须已经在私仓里。"
        meta={
          <Badge tone="quiet" className="font-mono" title={project.Root}>
            {projectLabel(project)}
          </Badge>
        }
        actions={
          <Button variant="outline" onClick={onBack}>
            返回
          </Button>
        }
      />
      <PageScroll>
        <div className="max-w-[48rem]">
          <Card>
            <CardBody>
              <BindingForm deviceId={deviceId} project={project} onBound={onBound} />
            </CardBody>
          </Card>
        </div>
      </PageScroll>
    </Page>
  );
}
