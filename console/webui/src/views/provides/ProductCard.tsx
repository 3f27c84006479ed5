// One product of a multi-product repository: its own settings, the assets its
// author directory offers, and its provided items.
import { Checkbox, Field, FieldLabel, SelectInput, TextInput } from "../../components/layout/form";
import { Card, CardBody, CardFooter } from "../../components/layout/page";
import { Badge } from "../../components/ui/badge";
import { EmptyState } from "../../components/ui/blocks";
import { cn } from "../../lib/cn";
import { globalTag, hasTag, toggleTag } from "../../lib/text";
import { CandidatePicker } from "./CandidatePicker";
import { ProvideRow } from "./ProvideRow";
import {
  normalizeDirPath,
  offeredCandidates,
  productItemOf,
  withoutRoot,
  withRoot,
  type Candidate,
  type ProductDraft,
  type ProvideItem,
} from "./provides-draft";

export interface ProductCardProps {
  product: ProductDraft;
  editingKey: string | null;
  setEditingKey: (key: string | null) => void;
  candidates: readonly Candidate[];
  onProduct: (product: ProductDraft) => void;
  onItems: (items: ProvideItem[]) => void;
}

export function ProductCard({ product, editingKey, setEditingKey, candidates, onProduct, onItems }: ProductCardProps) {
  const { Name: name, Root: root, Items: items } = product;
  const offered = offeredCandidates(candidates, items);
  const global = hasTag(product.Tags, globalTag);

  let emptyHint = `请先在 ${root || "仓库根"} 下的作者目录（skills、commands、rules、mcp）创建资产，再重新扫描。`;
  if (offered.length > 0) emptyHint = "上面是从产品作者目录扫描到的资产，勾选即可登记。";

  return (
    <Card data-testid="product-card">
      <CardBody className="flex flex-col gap-4">
        <div className="flex flex-wrap items-center gap-2">
          <span className="min-w-0 truncate font-mono text-[14px] font-semibold text-ink">{name || "未命名产品"}</span>
          {product.IdentityOnly && <Badge tone="accent">身份型</Badge>}
          <label className="ml-auto flex items-center gap-2 text-[12px] text-muted">
            身份型（只发身份）
            <Checkbox
              aria-label={`${name} 身份型产品`}
              checked={product.IdentityOnly}
              onChange={(v) => onProduct({ ...product, IdentityOnly: v })}
            />
          </label>
        </div>
        <div className="grid gap-3 lg:grid-cols-3">
          <Field label="作者目录（root）" hint="产品资产在仓库中的落点，相对仓根。">
            <TextInput
              aria-label={`${name} 作者目录`}
              className="font-mono"
              value={root}
              onChange={(e) => onProduct({ ...product, Root: normalizeDirPath(e.target.value) })}
            />
          </Field>
          <Field label="密钥平面" hint="global = 机器根 ~/.zub/secrets/<p>/；local = 项目 .secrets/<p>/。">
            <SelectInput
              aria-label={`${name} 密钥平面`}
              value={product.SecretsPlane}
              onChange={(e) => onProduct({ ...product, SecretsPlane: e.target.value })}
            >
              <option value="">未声明（迁移期）</option>
              <option value="global">global（机器根）</option>
              <option value="local">local（项目）</option>
            </SelectInput>
          </Field>
          <div className="flex flex-col gap-1.5">
            <FieldLabel>标签</FieldLabel>
            <div>
              <button
                type="button"
                aria-pressed={global}
                onClick={() => onProduct({ ...product, Tags: toggleTag(product.Tags, globalTag) })}
                className={cn(
                  "h-8 rounded-lg border px-3 font-mono text-[12px]",
                  global
                    ? "border-accent/45 bg-accent/15 text-accent-hi"
                    : "border-line-hi text-muted hover:bg-panel-hi",
                )}
              >
                global
              </button>
            </div>
            <div className="text-[12px] text-faint">global = 新机器初始化时建议默认勾选。</div>
          </div>
        </div>
        <div data-testid="product-dirs" className="font-mono text-[12px] break-all whitespace-pre-wrap text-faint">
          {`${root ? `${root}/` : ""}skills/  commands/  rules/  mcp/`}
        </div>
        <CandidatePicker
          candidates={offered}
          onAdd={(added) => {
            onItems([...items, ...added.map(productItemOf)]);
            setEditingKey(null);
          }}
        />
        {items.length === 0 ? (
          <EmptyState
            text={
              product.IdentityOnly
                ? "身份型产品：没有 Git 正文，密钥留在 Bitwarden 的同名项目下。"
                : "该产品还没有提供项"
            }
            hint={emptyHint}
          />
        ) : (
          <div className="divide-y divide-line">
            {items.map((item, i) => {
              const key = `${name}-${i}`;
              return (
                <ProvideRow
                  key={key}
                  item={withRoot(item, root)}
                  editing={editingKey === key}
                  onEdit={() => setEditingKey(key)}
                  onDone={() => setEditingKey(null)}
                  onChange={(changed) => onItems(items.map((x, j) => (j === i ? withoutRoot(changed, root) : x)))}
                  onRemove={() => {
                    onItems(items.filter((_, j) => j !== i));
                    setEditingKey(null);
                  }}
                />
              );
            })}
          </div>
        )}
      </CardBody>
      <CardFooter>
        <span className="text-[12px] text-faint">
          {product.IdentityOnly ? "身份型，无提供项" : `已配置 ${items.length} 项`}
        </span>
      </CardFooter>
    </Card>
  );
}
