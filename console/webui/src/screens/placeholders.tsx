// Stand-ins for screens and views that are built separately. Each shows where
// it sits and which inputs the root hands it, so the routing can be seen and
// tested before the real view lands.
import { Construction } from "lucide-react";
import type { ReactNode } from "react";
import { EmptyState } from "../components/ui/blocks";
import { Page, PageHeader, PageScroll } from "../components/layout/page";

function Placeholder({
  id,
  title,
  description,
  children,
}: {
  id: string;
  title: string;
  description?: string;
  children?: ReactNode;
}) {
  return (
    <Page data-testid={id}>
      <PageHeader title={title} description={description} />
      <PageScroll>
        <div className="flex flex-col gap-4">
          {children}
          <EmptyState icon={<Construction className="size-6" />} text="此页面尚在建设中" />
        </div>
      </PageScroll>
    </Page>
  );
}

export { ConsoleUpdatePanel, type ConsoleUpdatePanelProps } from "../components/console-update/console-update-panel";

// One stand-in for every console view; `inputs` are what the root hands the
// real view.
export function ViewPlaceholder({ view, title }: { view: string; title: string; inputs: Record<string, unknown> }) {
  return <Placeholder id={`view-${view}`} title={title} />;
}
