// The assets a scan found that could be provided: tick some, add them.
import { useState } from "react";
import { Checkbox } from "../../components/layout/form";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { textOf } from "../../lib/values";
import type { Candidate } from "./provides-draft";

export function CandidatePicker({
  candidates,
  onAdd,
}: {
  candidates: readonly Candidate[];
  onAdd: (added: Candidate[]) => void;
}) {
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  if (candidates.length === 0) return null;

  const sources = candidates.map((c) => textOf(c.Source));
  const chosen = candidates.filter((c) => ticked.has(textOf(c.Source)));
  const all = sources.every((s) => ticked.has(s));
  const toggle = (source: string) =>
    setTicked((t) => {
      const next = new Set(t);
      if (next.has(source)) next.delete(source);
      else next.add(source);
      return next;
    });

  return (
    <div data-testid="candidate-picker" className="rounded-lg bg-canvas/60 p-3">
      <div className="flex flex-wrap items-center gap-2">
        <span className="mr-auto text-[12px] text-muted">发现 {candidates.length} 项可提供资产</span>
        <Button variant="ghost" size="sm" onClick={() => setTicked(all ? new Set() : new Set(sources))}>
          {all ? "清空" : "全选"}
        </Button>
        <Button
          size="sm"
          disabled={chosen.length === 0}
          onClick={() => {
            onAdd(chosen);
            setTicked(new Set());
          }}
        >
          {chosen.length ? `添加选中的 ${chosen.length}` : "添加选中的"}
        </Button>
      </div>
      <ul className="mt-2 max-h-56 overflow-y-auto">
        {candidates.map((c, i) => {
          const source = textOf(c.Source);
          const target = textOf(c.Target);
          return (
            <li
              key={`${source}-${i}`}
              onClick={() => toggle(source)}
              className="flex cursor-pointer items-start gap-2.5 rounded-md px-2 py-1.5 hover:bg-panel-hi"
            >
              <Checkbox
                className="mt-0.5"
                aria-label={source}
                checked={ticked.has(source)}
                onClick={(e) => e.stopPropagation()}
                onChange={() => toggle(source)}
              />
              <div className="min-w-0 flex-1 text-[12px]">
                <div className="truncate font-mono text-ink" title={source}>
                  {source}
                </div>
                <div className="truncate text-faint" title={target || undefined}>
                  {textOf(c.Origin)}
                  {target && ` → ${target}`}
                </div>
              </div>
              <Badge tone="quiet">{textOf(c.Type)}</Badge>
              <Badge tone="quiet">{textOf(c.Visibility)}</Badge>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
