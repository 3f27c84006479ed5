// One provided asset: a line with edit and delete buttons, or, while edited,
// the editor of its visibility and plane (the rest follows from the asset).
import { Pencil, Trash2 } from "lucide-react";
import { Field, SelectInput } from "../../components/layout/form";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { textOf } from "../../lib/values";
import type { ProvideItem } from "./provides-draft";

export function ProvideEditor({
  value,
  onChange,
  onDone,
}: {
  value: ProvideItem;
  onChange: (item: ProvideItem) => void;
  onDone: () => void;
}) {
  const shown = "min-h-9 rounded-lg border border-line bg-canvas/60 px-3 py-2 text-[13px] break-all text-muted";
  return (
    <div data-testid="provide-editor" className="flex flex-col gap-3 py-3">
      <div className="grid gap-3 md:grid-cols-6">
        <Field label="本地来源" className="md:col-span-3">
          <div className={`${shown} font-mono`}>{textOf(value.Source)}</div>
        </Field>
        <Field label="类型" className="md:col-span-1">
          <div className={shown}>{textOf(value.Type)}</div>
        </Field>
        <Field label="名称" className="md:col-span-2">
          <div className={`${shown} font-mono`}>{textOf(value.Name)}</div>
        </Field>
        <Field label="可见性" className="md:col-span-3">
          <SelectInput
            value={textOf(value.Visibility)}
            onChange={(e) => onChange({ ...value, Visibility: e.target.value })}
          >
            <option value="private">private</option>
            <option value="public">public</option>
          </SelectInput>
        </Field>
        <Field label="平面" className="md:col-span-3">
          <SelectInput value={textOf(value.Plane)} onChange={(e) => onChange({ ...value, Plane: e.target.value })}>
            <option value="local">local</option>
            <option value="global">global</option>
          </SelectInput>
        </Field>
      </div>
      <div className="text-[12px] text-faint">来源、类型和名称由仓库资产选择派生；这里只调整可见性和平面。</div>
      <div>
        <Button variant="secondary" size="sm" onClick={onDone}>
          完成编辑
        </Button>
      </div>
    </div>
  );
}

export function ProvideRow({
  item,
  editing,
  onEdit,
  onDone,
  onChange,
  onRemove,
}: {
  item: ProvideItem;
  editing: boolean;
  onEdit: () => void;
  onDone: () => void;
  onChange: (item: ProvideItem) => void;
  onRemove: () => void;
}) {
  if (editing) return <ProvideEditor value={item} onChange={onChange} onDone={onDone} />;
  const name = textOf(item.Name);
  const source = textOf(item.Source);
  const target = textOf(item.Target);
  return (
    <div data-testid="provide-row" className="flex items-start gap-3 py-2.5">
      <div className="min-w-0 flex-1 text-[12px]">
        <div className="flex min-w-0 flex-wrap items-center gap-2">
          <span className="min-w-0 truncate font-mono text-ink">
            {textOf(item.Type)}/{name || "未命名"}
          </span>
          <Badge tone="quiet">{textOf(item.Visibility)}</Badge>
          <Badge tone="quiet">{textOf(item.Plane)}</Badge>
        </div>
        <div className="mt-0.5 truncate font-mono text-faint" title={source}>
          {source || "尚未填写来源"}
          {target && ` → ${target}`}
        </div>
      </div>
      <Button variant="ghost" size="icon" aria-label={`编辑 ${name}`} onClick={onEdit}>
        <Pencil aria-hidden className="size-4" />
      </Button>
      <Button variant="ghost" size="icon" aria-label={`删除 ${name}`} onClick={onRemove} className="text-bad">
        <Trash2 aria-hidden className="size-4" />
      </Button>
    </div>
  );
}
