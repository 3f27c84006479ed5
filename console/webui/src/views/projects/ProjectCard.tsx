// One managed project as a card of the grid or a row of the list.
import { ChevronRight, Folder } from "lucide-react";
import type { KeyboardEvent, MouseEvent } from "react";
import type { ProjectEntry } from "../../app/model";
import { Checkbox } from "../../components/layout/form";
import { Badge } from "../../components/ui/badge";
import { cn } from "../../lib/cn";
import { projectName, projectStatusBadge } from "./model";

export interface ProjectItemProps {
  project: ProjectEntry;
  selecting: boolean;
  checked: boolean;
  toggle: () => void;
  open: () => void;
}

export function ProjectStatusBadge({ project }: { project: ProjectEntry }) {
  const b = projectStatusBadge(project);
  return <Badge tone={b.tone}>{b.text}</Badge>;
}

const troubled = (p: ProjectEntry) => p.Exists === false || (typeof p.Error === "string" && p.Error !== "");

// The check box's own clicks and key presses stay with it, so the card
// behind does not toggle a second time.
function SelectBox({ project, checked, toggle }: { project: ProjectEntry; checked: boolean; toggle: () => void }) {
  const stop = (e: MouseEvent | KeyboardEvent) => e.stopPropagation();
  return (
    <Checkbox
      checked={checked}
      aria-label={`选择 ${projectName(project)}`}
      onClick={stop}
      onKeyDown={stop}
      onChange={toggle}
    />
  );
}

// A card or row holds a check box, so it is a focusable element acting as a
// button rather than a button: a click or Enter toggles it in selection mode
// and opens the project otherwise.
function activation(project: ProjectEntry, selecting: boolean, toggle: () => void, open: () => void) {
  const act = selecting ? toggle : open;
  return {
    role: "button",
    tabIndex: 0,
    "data-root": project.Root,
    onClick: act,
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        act();
      }
    },
  };
}

function FolderTile({ project }: { project: ProjectEntry }) {
  return (
    <span
      className={cn(
        "flex size-8 shrink-0 items-center justify-center rounded-lg",
        troubled(project) ? "bg-bad/15 text-bad" : "bg-accent/15 text-accent-hi",
      )}
    >
      <Folder aria-hidden className="size-4" />
    </span>
  );
}

export function ProjectCard({ project, selecting, checked, toggle, open }: ProjectItemProps) {
  const name = projectName(project);
  const error = typeof project.Error === "string" ? project.Error : "";
  return (
    <div
      {...activation(project, selecting, toggle, open)}
      className={cn(
        "flex min-h-[6.5rem] min-w-0 cursor-pointer flex-col gap-2 rounded-xl border bg-panel p-4 text-left transition-colors hover:bg-panel-hi",
        checked ? "border-accent bg-accent/10" : "border-line",
      )}
    >
      <div className="flex min-w-0 items-center gap-2">
        {selecting && <SelectBox project={project} checked={checked} toggle={toggle} />}
        <FolderTile project={project} />
        <span className="min-w-0 flex-1 truncate text-[13px] font-medium text-ink" title={name}>
          {name}
        </span>
        <ProjectStatusBadge project={project} />
      </div>
      <div className="truncate font-mono text-[12px] text-faint" title={project.Root}>
        {project.Root}
      </div>
      {error && <div className="text-[12px] break-words text-bad">{error}</div>}
      {!selecting && (
        <div className="mt-auto flex items-center justify-end gap-1 text-[12px] text-muted">
          {project.Initialized === true ? "进入项目" : "初始化项目"}
          <ChevronRight aria-hidden className="size-3.5" />
        </div>
      )}
    </div>
  );
}

export function ProjectRow({ project, selecting, checked, toggle, open }: ProjectItemProps) {
  const name = projectName(project);
  return (
    <div
      {...activation(project, selecting, toggle, open)}
      className={cn(
        "flex min-w-0 cursor-pointer items-center gap-3 px-4 py-2.5 transition-colors hover:bg-panel-hi",
        checked && "bg-accent/10",
      )}
    >
      {selecting && <SelectBox project={project} checked={checked} toggle={toggle} />}
      <Folder aria-hidden className={cn("size-4 shrink-0", troubled(project) ? "text-bad" : "text-faint")} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-[13px] font-medium text-ink" title={name}>
          {name}
        </div>
        <div className="truncate font-mono text-[12px] text-faint" title={project.Root}>
          {project.Root}
        </div>
      </div>
      <ProjectStatusBadge project={project} />
      {!selecting && (
        <span className="flex shrink-0 items-center gap-1 text-[12px] text-muted">
          {project.Initialized === true ? "进入" : "初始化"}
          <ChevronRight aria-hidden className="size-3.5" />
        </span>
      )}
    </div>
  );
}
