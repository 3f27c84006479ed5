import { RefreshCw, Search } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useAction } from "../../actions/provider";
import { ActionResources, actionSpec } from "../../actions/registry";
import { callMethod } from "../../ipc/commands";
import { cn } from "../../lib/cn";
import { ActionButton, ActionStatus } from "../actions/action-views";
import { TextInput } from "../layout/form";
import { Card, ScrollArea } from "../layout/page";
import { EmptyState, LoadingView, Notice } from "../ui/blocks";
import { Button } from "../ui/button";
import {
  bulkSelectable,
  clearAll,
  diffRequires,
  pendingNames,
  requiresOf,
  selectAll,
  toggleRequire,
  visibleItems,
  type CandidatesAnswer,
  type Requires,
  type SubscriptionFilterKey,
} from "./model";
import { SubscriptionFilter } from "./SubscriptionFilter";
import { SubscriptionRow } from "./SubscriptionRow";

export interface SubscriptionListProps {
  deviceId: string;
  root: string;
  plane: "global" | "local";
  hint?: string;
}

export function subscriptionSpecs(deviceId: string, root: string) {
  const scope = root || "global";
  const resources = [ActionResources.workspace(root)];
  return {
    load: actionSpec(`requires:load:${deviceId}:${scope}`, "加载可订阅项目", deviceId, resources, "read"),
    save: actionSpec(`requires:save:${deviceId}:${scope}`, "保存订阅", deviceId, resources, "write", "订阅已保存"),
  };
}

// The editor of a workspace's subscriptions: tick, pin, filter and search the
// items the server offers, then save the whole set back.
export function SubscriptionList({ deviceId, root, plane, hint }: SubscriptionListProps) {
  const specs = useMemo(() => subscriptionSpecs(deviceId, root), [deviceId, root]);
  const load = useAction(specs.load);
  const save = useAction(specs.save);
  const [answer, setAnswer] = useState<CandidatesAnswer | null>(null);
  const [edited, setEdited] = useState<Requires>({});
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<SubscriptionFilterKey>("all");
  const [refused, setRefused] = useState(false);

  const reload = async () => {
    const outcome = await load.run(
      () => callMethod<CandidatesAnswer>("list_subscription_candidates", root, plane, {}, specs.load.key),
      { force: true },
    );
    setRefused(!outcome.ok && outcome.blocked === true);
    if (!outcome.ok) return;
    setAnswer(outcome.value);
    setEdited(requiresOf(outcome.value?.Bundles));
  };
  // The effects below run the newest reload, not the one of their first render.
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  // A new workspace starts from its own answer, not the last one's edits.
  useEffect(() => {
    setAnswer(null);
    setEdited({});
    void reloadRef.current();
  }, [deviceId, root, plane]);

  // A load refused while another action held the workspace runs once it is free.
  useEffect(() => {
    if (refused && !load.blocked) void reloadRef.current();
  }, [refused, load.blocked]);

  const items = answer?.Bundles ?? [];
  const saved = useMemo(() => requiresOf(items), [items]);
  const diff = diffRequires(saved, edited);
  const visible = visibleItems(items, edited, filter, search);
  const selectable = bulkSelectable(visible, plane);
  const pending = pendingNames(diff);
  const updatesPending = items.filter((i) => i.Name in edited && i.UpdateAvailable).length;
  const rejected = ((save.record?.result as { Rejected?: string[] } | undefined)?.Rejected ?? []).filter(Boolean);
  const changedNames = new Set([...diff.added, ...diff.removed, ...diff.changed]);
  const filtering = search.trim() !== "" || filter !== "all";

  return (
    <Card className="min-h-80 flex-1" data-testid="subscription-list" data-root={root}>
      <div className="flex flex-wrap items-center gap-2 border-b border-line px-4 py-3">
        <div className="relative w-full max-w-64 min-w-40 flex-1">
          <Search
            aria-hidden
            className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-faint"
          />
          <TextInput
            className="pl-8"
            aria-label="搜索"
            placeholder="搜索项目、描述或成员"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <SubscriptionFilter value={filter} onChange={setFilter} />
        <div className="ml-auto flex items-center gap-1">
          <Button
            variant="ghost"
            size="sm"
            disabled={selectable.length === 0}
            onClick={() => setEdited((e) => selectAll(e, selectable))}
          >
            全选当前
          </Button>
          <Button
            variant="ghost"
            size="sm"
            disabled={selectable.length === 0}
            onClick={() => setEdited((e) => clearAll(e, selectable))}
          >
            清除当前
          </Button>
          <Button
            variant="ghost"
            size="icon"
            aria-label="重新加载"
            title="重新加载"
            disabled={load.running}
            onClick={() => void reload()}
          >
            <RefreshCw aria-hidden className={cn("size-4", load.running && "animate-spin")} />
          </Button>
        </div>
      </div>
      <div className="px-4 pt-3 empty:hidden">
        <ActionStatus actionKey={specs.load.key} />
        <ActionStatus actionKey={specs.save.key} />
        {rejected.length > 0 && <Notice className="mb-3" text={`已保存，但未订阅：${rejected.join("、")}`} />}
        {updatesPending > 0 && (
          <Notice
            className="mb-3"
            tone="warn"
            text={`${updatesPending} 个已订阅项目有新版本，到「更新」页预览后安装。`}
          />
        )}
      </div>
      {answer === null ? (
        <LoadingView />
      ) : (
        <ScrollArea>
          {visible.length === 0 ? (
            <div className="p-4">
              {filtering ? (
                <EmptyState
                  text="没有匹配的项目"
                  hint={filter === "tagged" ? "当前没有带 global 标签的项目。" : "换个关键词，或把筛选切回「全部」。"}
                />
              ) : (
                <EmptyState text="这个范围里还没有可订阅的项目" hint="可订阅的项目来自注册表。" />
              )}
            </div>
          ) : (
            <div className="divide-y divide-line">
              {visible.map((item) => {
                const locked = plane === "local" && !!item.Home;
                return (
                  <SubscriptionRow
                    key={item.Name}
                    item={item}
                    ticked={locked || item.Name in edited}
                    pin={edited[item.Name] ?? ""}
                    changed={changedNames.has(item.Name)}
                    locked={locked}
                    onToggle={() => setEdited((e) => toggleRequire(e, item))}
                    onPin={(pin) => setEdited((e) => ({ ...e, [item.Name]: pin }))}
                  />
                );
              })}
            </div>
          )}
        </ScrollArea>
      )}
      <div className="flex flex-wrap items-center gap-x-3 gap-y-2 border-t border-line px-4 py-3 text-[12px]">
        <span className="text-muted" data-testid="subscription-count">
          已订阅 {Object.keys(edited).length} / {items.length}
          {visible.length !== items.length && ` · 当前视图 ${visible.length}`}
        </span>
        {diff.dirty ? (
          <span className="flex min-w-0 items-center gap-2" data-testid="subscription-pending">
            {diff.added.length > 0 && <span className="text-good">+{diff.added.length}</span>}
            {diff.removed.length > 0 && <span className="text-bad">−{diff.removed.length}</span>}
            {diff.changed.length > 0 && <span className="text-warn">~{diff.changed.length}</span>}
            <span className="truncate text-muted">
              {pending.names}
              {pending.more > 0 && ` 等 ${pending.total} 项待保存`}
            </span>
          </span>
        ) : (
          <span className="text-faint">与设备上的记录一致</span>
        )}
        {hint && (
          <span className="hidden min-w-0 flex-1 truncate text-faint 2xl:block" title={hint}>
            {hint}
          </span>
        )}
        <ActionButton
          className="ml-auto"
          variant="accent"
          size="sm"
          spec={specs.save}
          runningLabel="保存中…"
          disabled={!diff.dirty}
          action={() => callMethod("set_requires", root, plane, { Requires: edited }, specs.save.key)}
          onSuccess={() => reload()}
        >
          保存订阅
        </ActionButton>
      </div>
    </Card>
  );
}
