// The device's managed project directories: filter, grid or list, open one,
// batch actions over a selection, and the two-step import.
import { FolderSearch, LayoutGrid, List, Search, RefreshCw } from "lucide-react";
import { useState } from "react";
import { useAction, useActionRegistry } from "../../actions/provider";
import type { ProjectEntry } from "../../app/model";
import { TextInput } from "../../components/layout/form";
import { Page, PageFill, PageHeader, ScrollArea, Toolbar } from "../../components/layout/page";
import { useReveal } from "../../components/layout/use-reveal";
import { EmptyState, Spinner } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/cn";
import { toggleItem } from "../../lib/text";
import { DirectoryBrowser } from "./DirectoryBrowser";
import {
  anyRunning,
  batchCall,
  batchPrefix,
  batchProbeSpec,
  batchSpec,
  currentImport,
  filterProjects,
  keepAfterQueue,
  latestScanRecord,
  outdatedImports,
  projectsRefreshSpec,
  purgeConfirmText,
  registerCall,
  registerPrefix,
  registerSpec,
  runRootQueue,
  scanCall,
  scanResults,
  scanSpec,
  type BatchMode,
} from "./model";
import { ProjectCard, ProjectRow } from "./ProjectCard";
import { ScanResultsPanel } from "./ScanResultsPanel";

export interface ProjectsViewProps {
  deviceId: string;
  projects: ProjectEntry[];
  onRefresh: () => Promise<unknown>;
  onOpen: (project: ProjectEntry) => void;
}

const batchModes: BatchMode[] = ["remove", "purge", "auto-init"];

export function ProjectsView({ deviceId, projects, onRefresh, onOpen }: ProjectsViewProps) {
  const registry = useActionRegistry();
  const { state, store } = registry;
  const refresh = useAction(projectsRefreshSpec(deviceId));
  const [importOpen, setImportOpen] = useState(false);
  const [browsePath, setBrowsePath] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const [filter, setFilter] = useState("");
  const [layout, setLayout] = useState<"grid" | "list">("grid");
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);

  const roots = projects.map((p) => p.Root);
  // Each managed list that arrives is newer than every registration that has
  // finished (they exclude each other on the global workspace): a registered
  // root missing from it was removed since.
  const rootsKey = roots.join("\n");
  const [imports, setImports] = useState(() => ({ rootsKey, outdated: outdatedImports(state, deviceId, roots) }));
  if (imports.rootsKey !== rootsKey) {
    setImports({ rootsKey, outdated: outdatedImports(state, deviceId, roots, imports.outdated) });
  }
  const batchBlocked = batchModes.some((m) => registry.blockedBy(batchProbeSpec(m, deviceId)) !== undefined);
  const batchRunning = anyRunning(
    state,
    batchModes.map((m) => batchPrefix(m, deviceId)),
  );
  const selectedPresent = selected.filter((r) => roots.includes(r));
  const shown = filterProjects(projects, filter);
  const allShownSelected = shown.length > 0 && shown.every((p) => selected.includes(p.Root));
  const initialised = projects.filter((p) => p.Initialized === true).length;
  const Item = layout === "grid" ? ProjectCard : ProjectRow;

  const results = scanResults(state, deviceId, projects);
  const latestScan = latestScanRecord(state, deviceId);
  // Below the browser on a narrow window, step 2 comes into sight when a scan
  // starts and again when it ends.
  const resultsRef = useReveal<HTMLDivElement>(
    latestScan && `${latestScan.key}#${latestScan.generation}#${latestScan.status}`,
  );
  const pickedPresent = picked.filter((r) => results.some((x) => x.Root === r));
  const importBlocked = registry.blockedBy(registerSpec(deviceId, "#probe")) !== undefined;
  const importing = anyRunning(state, [registerPrefix(deviceId)]);

  const batch = async (mode: BatchMode) => {
    const queued = selectedPresent;
    if (mode === "purge" && !window.confirm(purgeConfirmText(queued.length))) return;
    const failed = await runRootQueue(
      store,
      queued,
      (root) => batchSpec(mode, deviceId, root),
      (root, key) => batchCall(mode, root, key),
      onRefresh,
    );
    setSelected((now) => keepAfterQueue(now, queued, failed));
  };

  const importProjects = async (queued: string[]) => {
    const failed = await runRootQueue(store, queued, (root) => registerSpec(deviceId, root), registerCall, onRefresh);
    setPicked((now) => keepAfterQueue(now, queued, failed));
  };

  const scanRange = (root: string) => {
    const spec = scanSpec(deviceId, root);
    void store.run(spec, () => scanCall(root, spec.key));
  };

  return (
    <Page data-testid="view-projects">
      <PageHeader
        title="项目"
        description="以显式登记的目录为主；只有你选定范围后才会扫描已有 Zub 项目。"
        actions={
          <>
            <Button variant="outline" disabled={refresh.blocked} onClick={() => void onRefresh()}>
              <RefreshCw aria-hidden className={cn("size-4", refresh.running && "animate-spin")} />
              刷新
            </Button>
            <Button onClick={() => setImportOpen((o) => !o)}>
              <FolderSearch aria-hidden className="size-4" />
              {importOpen ? "收起目录选择" : "导入目录"}
            </Button>
          </>
        }
      />
      <PageFill>
        {importOpen ? (
          <div className="flex flex-col gap-4 lg:min-h-0 lg:flex-1 lg:flex-row">
            <div className="flex min-w-0 flex-col lg:flex-1">
              <DirectoryBrowser
                deviceId={deviceId}
                initialPath={browsePath}
                onPathChange={setBrowsePath}
                onSelect={(path) => void importProjects([path])}
                onScan={scanRange}
              />
            </div>
            <div ref={resultsRef} className="flex min-w-0 flex-col lg:flex-1">
              <ScanResultsPanel
                results={results}
                pickedPresent={pickedPresent}
                latestScan={latestScan}
                importing={importing}
                importBlocked={importBlocked}
                recordOf={(root) =>
                  currentImport(state.records.get(registerSpec(deviceId, root).key), root, imports.outdated)
                }
                onToggle={(root) => setPicked((list) => toggleItem(list, root))}
                onToggleAll={() => setPicked(pickedPresent.length >= results.length ? [] : results.map((r) => r.Root))}
                onImport={(queued) => void importProjects(queued)}
              />
            </div>
          </div>
        ) : (
          <>
            {results.length > 0 && (
              <div className="mb-4 flex flex-wrap items-center gap-3 rounded-xl border border-accent/35 bg-accent/10 px-4 py-3 text-[13px] text-accent-hi">
                <FolderSearch aria-hidden className="size-4 shrink-0" />
                <span className="min-w-0 flex-1">上次扫描还有 {results.length} 个尚未接管的项目</span>
                <Button variant="secondary" size="sm" onClick={() => setImportOpen(true)}>
                  继续导入
                </Button>
              </div>
            )}
            <Toolbar>
              <div className="relative w-[18rem] max-w-full">
                <Search
                  aria-hidden
                  className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-faint"
                />
                <TextInput
                  className="pl-9"
                  placeholder="按名称或路径过滤"
                  aria-label="按名称或路径过滤"
                  value={filter}
                  onChange={(e) => setFilter(e.target.value)}
                />
              </div>
              <div className="flex gap-1">
                <Button
                  size="icon"
                  variant={layout === "grid" ? "secondary" : "ghost"}
                  aria-label="卡片布局"
                  aria-pressed={layout === "grid"}
                  onClick={() => setLayout("grid")}
                >
                  <LayoutGrid aria-hidden className="size-4" />
                </Button>
                <Button
                  size="icon"
                  variant={layout === "list" ? "secondary" : "ghost"}
                  aria-label="列表布局"
                  aria-pressed={layout === "list"}
                  onClick={() => setLayout("list")}
                >
                  <List aria-hidden className="size-4" />
                </Button>
              </div>
              {selecting ? (
                <Button
                  variant="ghost"
                  disabled={batchRunning}
                  onClick={() => {
                    setSelecting(false);
                    setSelected([]);
                  }}
                >
                  退出选择
                </Button>
              ) : (
                <Button variant="outline" disabled={projects.length === 0} onClick={() => setSelecting(true)}>
                  选择
                </Button>
              )}
              <span className="text-[12px] text-faint">
                {filter.trim() !== ""
                  ? `${shown.length} / ${projects.length} 个匹配`
                  : `共 ${projects.length} 个 · 已初始化 ${initialised}`}
              </span>
            </Toolbar>
            {selecting && (
              <div
                className="mb-4 flex flex-wrap items-center gap-2 rounded-xl border border-line bg-panel px-3 py-2"
                data-testid="selection-bar"
              >
                <span className="text-[12px] text-muted">已选 {selectedPresent.length}</span>
                {allShownSelected ? (
                  <Button variant="ghost" size="sm" onClick={() => setSelected([])}>
                    清空选择
                  </Button>
                ) : (
                  <Button
                    variant="ghost"
                    size="sm"
                    disabled={shown.length === 0 || batchRunning}
                    onClick={() => setSelected(shown.map((p) => p.Root))}
                  >
                    全选
                  </Button>
                )}
                <span aria-hidden className="mx-1 h-5 w-px bg-line" />
                <Button
                  variant="outline"
                  size="sm"
                  disabled={selectedPresent.length === 0 || batchBlocked}
                  onClick={() => void batch("remove")}
                >
                  {batchRunning && <Spinner />}
                  移除导入
                </Button>
                <Button
                  variant="destructive"
                  size="sm"
                  disabled={selectedPresent.length === 0 || batchBlocked}
                  onClick={() => void batch("purge")}
                >
                  移除管理
                </Button>
                <Button
                  variant="secondary"
                  size="sm"
                  disabled={selectedPresent.length === 0 || batchBlocked}
                  onClick={() => void batch("auto-init")}
                >
                  自动初始化
                </Button>
              </div>
            )}
            <ScrollArea>
              {shown.length === 0 ? (
                projects.length === 0 ? (
                  <EmptyState
                    icon={<FolderSearch className="size-6" />}
                    text="这台设备还没有受管项目"
                    hint="用「导入目录」选择设备上的项目路径，或先扫描一个范围找出已有 Zub 项目。"
                    action={
                      <Button size="sm" onClick={() => setImportOpen(true)}>
                        导入目录
                      </Button>
                    }
                  />
                ) : (
                  <EmptyState
                    icon={<FolderSearch className="size-6" />}
                    text="没有匹配的项目"
                    hint="换个关键词，或清空过滤条件。"
                    action={
                      <Button variant="ghost" size="sm" onClick={() => setFilter("")}>
                        清空过滤
                      </Button>
                    }
                  />
                )
              ) : (
                <div
                  className={
                    layout === "grid"
                      ? "grid grid-cols-[repeat(auto-fill,minmax(18rem,1fr))] gap-3"
                      : "divide-y divide-line rounded-xl border border-line bg-panel"
                  }
                >
                  {shown.map((p) => (
                    <Item
                      key={p.Root}
                      project={p}
                      selecting={selecting}
                      checked={selected.includes(p.Root)}
                      toggle={() => setSelected((list) => toggleItem(list, p.Root))}
                      open={() => onOpen(p)}
                    />
                  ))}
                </div>
              )}
            </ScrollArea>
          </>
        )}
      </PageFill>
    </Page>
  );
}
