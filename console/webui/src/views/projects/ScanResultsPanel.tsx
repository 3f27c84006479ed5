// Step 2 of the import: the projects that the newest scan found and that are
// not managed yet, registered in one queue.
import { CheckCircle2, Folder, FolderSearch } from "lucide-react";
import type { ActionRecord } from "../../actions/registry";
import { ActionStatus } from "../../components/actions/action-views";
import { Checkbox } from "../../components/layout/form";
import { Card, CardFooter, CardHeader, ScrollArea } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState, Spinner } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/cn";
import { importButtonText, scanEmptyText } from "./model";

export interface ScanEntry {
  Root: string;
  Initialized?: boolean;
}

export interface ScanResultsPanelProps {
  results: ScanEntry[];
  pickedPresent: string[];
  latestScan?: ActionRecord;
  importing: boolean;
  importBlocked: boolean;
  recordOf: (root: string) => ActionRecord | undefined;
  onToggle: (root: string) => void;
  onToggleAll: () => void;
  onImport: (roots: string[]) => void;
}

export function ScanResultsPanel({
  results,
  pickedPresent,
  latestScan,
  importing,
  importBlocked,
  recordOf,
  onToggle,
  onToggleAll,
  onImport,
}: ScanResultsPanelProps) {
  const n = results.length;
  const p = pickedPresent.length;
  const done = pickedPresent.filter((r) => recordOf(r)?.status === "succeeded").length;
  const empty = scanEmptyText(latestScan);
  return (
    <Card className="min-h-[16rem] lg:min-h-0 lg:flex-1" data-testid="scan-results">
      <CardHeader
        title="第 2 步 · 勾选要导入的项目"
        description={n > 0 ? `${n} 个尚未接管 · 已选 ${p}` : "导入只登记路径，不改动项目里的任何文件。"}
        action={
          n > 0 ? (
            <Button variant="ghost" size="sm" onClick={onToggleAll}>
              {p >= n ? "清空选择" : "全选"}
            </Button>
          ) : undefined
        }
      />
      {latestScan && (
        <div className="px-4 pt-3">
          <ActionStatus actionKey={latestScan.key} />
        </div>
      )}
      {n === 0 ? (
        <EmptyState className="m-4" icon={<FolderSearch className="size-6" />} text={empty.text} hint={empty.hint} />
      ) : (
        <ScrollArea className="divide-y divide-line">
          {results.map((r) => (
            <ScanResultRow
              key={r.Root}
              result={r}
              checked={pickedPresent.includes(r.Root)}
              record={recordOf(r.Root)}
              importing={importing}
              importBlocked={importBlocked}
              onToggle={() => onToggle(r.Root)}
              onImport={() => onImport([r.Root])}
            />
          ))}
        </ScrollArea>
      )}
      <CardFooter>
        <Button disabled={p === 0 || importBlocked} onClick={() => onImport(pickedPresent)}>
          {importing && <Spinner />}
          {importButtonText(importing, done, p)}
        </Button>
        <span className="min-w-0 flex-1 text-[12px] text-faint">
          勾完一次性导入：队列串行执行，全部登记完才刷新一次设备，不用守着一个个点。
        </span>
      </CardFooter>
    </Card>
  );
}

function ScanResultRow({
  result,
  checked,
  record,
  importing,
  importBlocked,
  onToggle,
  onImport,
}: {
  result: ScanEntry;
  checked: boolean;
  record?: ActionRecord;
  importing: boolean;
  importBlocked: boolean;
  onToggle: () => void;
  onImport: () => void;
}) {
  const running = record?.status === "running";
  const succeeded = record?.status === "succeeded";
  const error = record?.status === "failed" ? (record.error ?? "") : "";
  let last;
  if (running) {
    last = (
      <span className="flex items-center gap-1 text-[12px] text-accent-hi">
        <Spinner className="size-3.5" />
        导入中
      </span>
    );
  } else if (succeeded) {
    last = (
      <span className="flex items-center gap-1 text-[12px] text-good">
        <CheckCircle2 aria-hidden className="size-3.5" />
        已导入
      </span>
    );
  } else if (checked && importing) {
    last = <span className="text-[12px] text-faint">排队中</span>;
  } else {
    last = (
      <Button variant="ghost" size="sm" disabled={importBlocked} onClick={onImport}>
        导入
      </Button>
    );
  }
  return (
    <div data-root={result.Root} className={cn("flex min-w-0 items-center gap-3 px-4 py-2", checked && "bg-accent/10")}>
      <Checkbox checked={checked} aria-label={result.Root} disabled={running || succeeded} onChange={onToggle} />
      <Folder aria-hidden className="size-4 shrink-0 text-faint" />
      <span className="min-w-0 flex-1 truncate font-mono text-[12px] text-muted" title={result.Root}>
        {result.Root}
      </span>
      {error && (
        <span className="max-w-[12rem] truncate text-[12px] text-bad" title={error}>
          {error}
        </span>
      )}
      {result.Initialized ? <Badge tone="good">已初始化</Badge> : <Badge tone="warn">待初始化</Badge>}
      <span className="flex shrink-0 justify-end">{last}</span>
    </div>
  );
}
