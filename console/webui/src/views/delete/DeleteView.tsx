// Lists what can be deleted in one workspace and deletes a chosen set of one
// partition (remote or this device) after the typed confirmation.
import { Trash2 } from "lucide-react";
import { useState } from "react";
import type { ProjectEntry } from "../../app/model";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Checkbox, Field, SelectInput, TextInput } from "../../components/layout/form";
import {
  Card,
  CardBody,
  CardFooter,
  CardHeader,
  CountTile,
  Page,
  PageFill,
  PageHeader,
  ScrollArea,
  Toolbar,
} from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState, Notice, WarningList } from "../../components/ui/blocks";
import { callMethod, runWorkspaceOperation } from "../../ipc/commands";
import { cn } from "../../lib/cn";
import { repoPathFromUrl } from "../../lib/messages";
import { toggleItem } from "../../lib/text";
import {
  canDelete,
  deleteKindLabel,
  deletePayload,
  deleteScopes,
  deleteSpec,
  listSpec,
  lockedPartition,
  partitionOf,
  scopeOf,
  selectable,
  type DeleteCandidate,
  type DeleteResult,
  type Partition,
} from "./model";

export interface DeleteViewProps {
  deviceId: string;
  projects: ProjectEntry[];
}

const partitions: Array<{ key: Partition; title: string }> = [
  { key: "remote", title: "远端（改 Bitwarden 与私仓）" },
  { key: "local", title: "本机（只清这台设备）" },
];

export function DeleteView({ deviceId, projects }: DeleteViewProps) {
  const scopes = deleteScopes(projects);
  const [scopeKey, setScopeKey] = useState("global");
  const [list, setList] = useState<DeleteCandidate[] | null>(null);
  const [ticked, setTicked] = useState<number[]>([]);
  const [confirmation, setConfirmation] = useState("");
  const [result, setResult] = useState<DeleteResult | null>(null);

  const scope = scopeOf(scopes, scopeKey);
  const lister = listSpec(deviceId, scope);
  const deleter = deleteSpec(deviceId, scope);
  const candidates = list ?? [];
  const locked = lockedPartition(candidates, ticked);
  const rows = selectable(candidates);

  const reset = (next: DeleteCandidate[] | null) => {
    setList(next);
    setTicked([]);
    setConfirmation("");
    setResult(null);
  };

  return (
    <Page data-testid="view-delete">
      <PageHeader
        title="删除"
        description="删远端只改 Bitwarden 与私仓，删本机只清这台设备的落地文件；两者不能混选。"
      />
      <PageFill>
        <ScrollArea className="flex flex-col gap-4">
          <Card className="min-h-[20rem]">
            <CardHeader
              title="可删除项"
              description="先列出库存再选。删除的密钥进 Bitwarden 回收站，删除的私仓资产留在 Git 历史里，都可以恢复。"
            />
            <CardBody className="flex flex-1 flex-col">
              <Toolbar className="items-end">
                <Field label="范围" className="w-[18rem] max-w-full">
                  <SelectInput
                    aria-label="删除范围"
                    value={scope.key}
                    onChange={(e) => {
                      setScopeKey(e.target.value);
                      reset(null);
                    }}
                  >
                    {scopes.map((s) => (
                      <option key={s.key} value={s.key}>
                        {s.label}
                      </option>
                    ))}
                  </SelectInput>
                </Field>
                <ActionButton
                  spec={lister}
                  variant="outline"
                  runningLabel="读取中…"
                  action={async () =>
                    (await callMethod<DeleteCandidate[] | null>(
                      "list_delete_candidates",
                      scope.root,
                      scope.plane,
                      { IncludeRemote: true },
                      lister.key,
                    )) ?? []
                  }
                  onSuccess={(found) => reset(Array.isArray(found) ? found : [])}
                >
                  列出库存
                </ActionButton>
              </Toolbar>
              <ActionStatus actionKey={lister.key} />
              <ActionStatus actionKey={deleter.key} />
              {list === null ? (
                <p className="text-[12px] text-faint">
                  列出库存会读取 Bitwarden 与私仓，需要已认证的 session；这一步不改动任何东西。
                </p>
              ) : list.length === 0 ? (
                <EmptyState
                  text="这个范围里没有可删除的东西"
                  hint="库存来自私仓资产、Bitwarden 的 Note 与 SSH Key，以及本机已落地的文件。"
                />
              ) : (
                <div className="flex flex-col gap-4" data-testid="delete-candidates">
                  {partitions.map(({ key, title }) => {
                    const mine = rows.filter((r) => partitionOf(r.candidate) === key);
                    if (mine.length === 0) return null;
                    const otherLocked = locked !== null && locked !== key;
                    return (
                      <section key={key} aria-label={title}>
                        <div className="mb-1.5 flex flex-wrap items-center gap-2">
                          <span className="text-[12px] font-medium text-muted">{title}</span>
                          <span className="text-[12px] text-faint">{mine.length} 项</span>
                          {otherLocked && <Badge tone="quiet">已锁定，先清空另一个分区</Badge>}
                        </div>
                        <div className="divide-y divide-line rounded-lg border border-line">
                          {mine.map(({ candidate, position }) => (
                            <DeleteCandidateRow
                              key={position}
                              candidate={candidate}
                              ticked={ticked.includes(position)}
                              disabled={otherLocked}
                              onToggle={() => setTicked((t) => toggleItem(t, position))}
                            />
                          ))}
                        </div>
                      </section>
                    );
                  })}
                </div>
              )}
            </CardBody>
            {list !== null && list.length > 0 && (
              <CardFooter>
                <span className="text-[12px] text-muted">
                  已选 {ticked.length} 项{locked === "remote" ? " · 远端" : locked === "local" ? " · 本机" : ""}
                </span>
                <TextInput
                  aria-label="删除确认"
                  placeholder="输入“删除”确认"
                  className="w-[12rem]"
                  value={confirmation}
                  onChange={(e) => setConfirmation(e.target.value)}
                />
                <ActionButton
                  spec={deleter}
                  variant="destructive"
                  runningLabel="删除中…"
                  disabled={!canDelete(ticked, confirmation)}
                  action={() =>
                    runWorkspaceOperation<DeleteResult>({
                      actionKey: deleter.key,
                      operation: "delete",
                      projectRoot: scope.root,
                      workspacePlane: scope.plane,
                      payload: deletePayload(candidates, ticked),
                    })
                  }
                  onSuccess={(r) => {
                    setResult(r ?? {});
                    setList(null);
                    setTicked([]);
                    setConfirmation("");
                  }}
                >
                  <Trash2 aria-hidden className="size-4" />
                  删除选中项
                </ActionButton>
                {ticked.length === 0 && <span className="text-[12px] text-faint">先勾选要删除的条目。</span>}
              </CardFooter>
            )}
          </Card>
          {result && <DeleteResultCard result={result} />}
        </ScrollArea>
      </PageFill>
    </Page>
  );
}

export function DeleteCandidateRow({
  candidate,
  ticked,
  disabled,
  onToggle,
}: {
  candidate: DeleteCandidate;
  ticked: boolean;
  disabled: boolean;
  onToggle: () => void;
}) {
  const label = candidate.Label ?? "";
  const repo = candidate.OriginRepo ? repoPathFromUrl(candidate.OriginRepo) : "";
  return (
    <label
      className={cn(
        "flex min-w-0 items-center gap-3 px-3 py-2",
        disabled ? "cursor-not-allowed opacity-45" : "cursor-pointer",
        ticked && "bg-bad/5",
      )}
    >
      <Checkbox checked={ticked} disabled={disabled} aria-label={label} onChange={onToggle} />
      <span className="flex min-w-0 flex-1 flex-wrap items-center gap-1.5">
        <span className="min-w-0 truncate text-[13px] text-ink">{label}</span>
        <Badge tone="quiet">{deleteKindLabel(candidate.Kind)}</Badge>
        {candidate.GroupTitle && (
          <Badge tone="quiet" className="font-mono">
            {candidate.GroupTitle}
          </Badge>
        )}
        {candidate.HighConfidenceOrphan === true && (
          <Badge tone="bad" title="registry 查无此产品且无 requires 消费；删除前建议再人工确认一次">
            高置信孤儿
          </Badge>
        )}
        {repo && (
          <Badge tone="quiet" title={candidate.OriginRepo}>
            {repo}
          </Badge>
        )}
        {candidate.IdentityOnly === true && (
          <Badge tone="accent" title="registry 有产品身份无 Git 资产；密钥留在 Bitwarden 同名 folder">
            仅密钥
          </Badge>
        )}
        {candidate.Orphan === true && <Badge tone="warn">孤儿</Badge>}
        {candidate.Unmanaged === true && <Badge tone="warn">非 Zub 管理</Badge>}
      </span>
    </label>
  );
}

function DeleteResultCard({ result }: { result: DeleteResult }) {
  const n = (v: unknown) => (typeof v === "number" ? v : 0);
  const remnants = (result.Remnants ?? []).filter((x): x is string => typeof x === "string" && x !== "");
  return (
    <Card data-testid="delete-result">
      <CardHeader
        title="删除结果"
        description={
          result.Mode === "local" ? "只清了本机，远端未改动。" : "已改远端；密钥在 Bitwarden 回收站里可恢复。"
        }
      />
      <CardBody className="flex flex-col gap-3">
        <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
          <CountTile label="Zub 资产" value={n(result.ZubDeleted)} />
          <CountTile label="Secrets" value={n(result.SecretsDeleted)} />
          <CountTile label="SSH Key" value={n(result.SSHKeysDeleted)} />
          <CountTile label="Bundle" value={n(result.BundlesDeleted)} />
        </div>
        {result.VersionCommit && (
          <div className="font-mono text-[12px] break-all text-muted">提交：{result.VersionCommit}</div>
        )}
        {result.SkippedReason && <Notice tone="info" text={result.SkippedReason} />}
        {remnants.length > 0 && <WarningList title="残留（需要手工处理）" items={remnants} />}
      </CardBody>
    </Card>
  );
}
