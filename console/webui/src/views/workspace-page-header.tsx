// The header of a view that works on one workspace: its title and
// description, the workspace's label (the root as tooltip), a way back and
// the view's own actions.
import type { ReactNode } from "react";
import { PageHeader } from "../components/layout/page";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";

export function WorkspacePageHeader({
  title,
  description,
  label,
  root,
  onBack,
  actions,
}: {
  title: string;
  description: ReactNode;
  label: string;
  root: string;
  onBack: () => void;
  actions?: ReactNode;
}) {
  return (
    <PageHeader
      title={title}
      description={description}
      meta={
        <Badge tone="quiet" className="font-mono" title={root}>
          {label}
        </Badge>
      }
      actions={
        <>
          <Button variant="outline" onClick={onBack}>
            返回
          </Button>
          {actions}
        </>
      }
    />
  );
}
