// Step 1 of the import: walks the device's file system through its server
// and hands the chosen directory to a scan or a direct registration.
import { CornerLeftUp, Folder } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAction, useActionRegistry } from "../../actions/provider";
import { ActionStatus } from "../../components/actions/action-views";
import { TextInput } from "../../components/layout/form";
import { Card, CardBody, CardFooter, CardHeader } from "../../components/layout/page";
import { Button } from "../../components/ui/button";
import { callMethod } from "../../ipc/commands";
import { cn } from "../../lib/cn";
import { browseSpec, registerSpec, scanSpec } from "./model";

export interface DirectoryListing {
  Current?: string;
  Parent?: string;
  Home?: string;
  Roots?: string[] | null;
  Entries?: Array<{ Name: string; Path: string }> | null;
}

export interface DirectoryBrowserProps {
  deviceId: string;
  initialPath: string;
  onPathChange: (path: string) => void;
  onSelect: (path: string) => void;
  onScan: (path: string) => void;
}

export function DirectoryBrowser({ deviceId, initialPath, onPathChange, onSelect, onScan }: DirectoryBrowserProps) {
  const registry = useActionRegistry();
  const spec = browseSpec(deviceId);
  const browse = useAction(spec);
  const [listing, setListing] = useState<DirectoryListing | null>(null);
  const [pathText, setPathText] = useState("");
  const startPath = useRef(initialPath);
  const pathChanged = useRef(onPathChange);
  pathChanged.current = onPathChange;

  const open = async (path: string) => {
    const outcome = await registry.run(
      spec,
      () => callMethod<DirectoryListing>("browse_directories", "", "global", { Path: path }, spec.key),
      { force: true },
    );
    // A newer browse replaced this run's record: its answer is stale.
    if (!outcome.ok || registry.store.getState().records.get(spec.key)?.generation !== outcome.generation) return;
    const current = outcome.value?.Current ?? "";
    setListing(outcome.value ?? {});
    setPathText(current);
    pathChanged.current(current);
  };
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    void openRef.current(startPath.current);
  }, [deviceId]);

  const blocked =
    registry.blockedBy(registerSpec(deviceId, pathText)) !== undefined ||
    registry.blockedBy(scanSpec(deviceId, pathText)) !== undefined;
  const entries = listing?.Entries ?? [];
  const disabled = pathText === "" || blocked;

  return (
    <Card className="min-h-[18rem] lg:min-h-0 lg:flex-1" data-testid="directory-browser">
      <CardHeader title="第 1 步 · 选择设备上的目录" description="双击进入下一级；选中后扫描这个范围，或直接接管它。" />
      <CardBody className="flex min-h-0 flex-1 flex-col gap-3">
        <ActionStatus actionKey={spec.key} />
        <div className="flex gap-2">
          <TextInput
            aria-label="目录路径"
            className="font-mono"
            value={pathText}
            onChange={(e) => setPathText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void open(pathText);
            }}
          />
          <Button variant="secondary" onClick={() => void open(pathText)}>
            {browse.running ? "打开中…" : "打开"}
          </Button>
        </div>
        <div className="flex flex-wrap gap-1">
          {listing?.Parent && (
            <Button variant="ghost" size="sm" onClick={() => void open(listing.Parent ?? "")}>
              <CornerLeftUp aria-hidden className="size-3.5" />
              上一级
            </Button>
          )}
          {listing?.Home && (
            <Button variant="ghost" size="sm" onClick={() => void open(listing.Home ?? "")}>
              Home
            </Button>
          )}
          {(listing?.Roots ?? []).map((r) => (
            <Button key={r} variant="ghost" size="sm" className="font-mono" onClick={() => void open(r)}>
              {r}
            </Button>
          ))}
        </div>
        <div className="h-56 overflow-y-auto rounded-lg border border-line bg-canvas/60 lg:h-auto lg:min-h-56 lg:flex-1">
          {entries.length === 0 ? (
            <div className="p-3 text-[12px] text-faint">这个目录下没有子目录</div>
          ) : (
            entries.map((e) => (
              <button
                key={e.Path}
                type="button"
                onClick={() => setPathText(e.Path)}
                onDoubleClick={() => void open(e.Path)}
                aria-pressed={e.Path === pathText}
                className={cn(
                  "flex w-full items-center gap-2 px-3 py-1.5 text-left text-[13px] text-muted hover:bg-panel-hi",
                  e.Path === pathText && "bg-accent/15 text-ink",
                )}
              >
                <Folder aria-hidden className="size-4 shrink-0 text-faint" />
                <span className="truncate">{e.Name}</span>
              </button>
            ))
          )}
        </div>
      </CardBody>
      <CardFooter>
        <Button disabled={disabled} onClick={() => onScan(pathText)}>
          扫描此范围
        </Button>
        <Button variant="outline" disabled={disabled} onClick={() => onSelect(pathText)}>
          接管此目录
        </Button>
        <span className="min-w-0 flex-1 truncate font-mono text-[12px] text-faint" title={pathText}>
          {pathText || "未选择目录"}
        </span>
      </CardFooter>
    </Card>
  );
}
