// The author's side of a project: which Git assets it provides to others,
// as one list under an author-directory base point or per product.
import { RefreshCw } from "lucide-react";
import { WorkspacePageHeader } from "../workspace-page-header";
import { useCallback, useEffect, useState } from "react";
import { useActionRegistry } from "../../actions/provider";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Card, CardBody, CardFooter, Page, PageScroll } from "../../components/layout/page";
import { EmptyState, LoadingView } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { callMethod } from "../../ipc/commands";
import { listOf } from "../../lib/values";
import { AuthorBaseField } from "./AuthorBaseField";
import { CandidatePicker } from "./CandidatePicker";
import { ProductCard } from "./ProductCard";
import { ProvideRow } from "./ProvideRow";
import {
  candidatesOfProduct,
  commitBase,
  draftChanged,
  draftInvalid,
  draftOf,
  draftTotal,
  providesSpecs,
  replaceMappings,
  replaceProduct,
  replaceProductItems,
  savePayload,
  type Candidate,
  type ProvidesDraft,
} from "./provides-draft";

export interface ProvidesViewProps {
  deviceId: string;
  root: string;
  label: string;
  onBack: () => void;
}

export function ProvidesView({ deviceId, root, label, onBack }: ProvidesViewProps) {
  const { run } = useActionRegistry();
  const specs = providesSpecs(deviceId, root);
  const [saved, setSaved] = useState<ProvidesDraft | null>(null);
  const [draft, setDraft] = useState<ProvidesDraft | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);

  const load = useCallback(async () => {
    const spec = providesSpecs(deviceId, root).load;
    const outcome = await run(spec, () => callMethod("load_project_provides", root, "local", {}, spec.key), {
      force: true,
    });
    if (!outcome.ok) return;
    const loaded = draftOf(outcome.value);
    setSaved(loaded);
    setDraft(loaded);
    setEditing(null);
  }, [run, deviceId, root]);

  const suggest = useCallback(async () => {
    const spec = providesSpecs(deviceId, root).suggest;
    const outcome = await run(
      spec,
      () => callMethod<{ Candidates?: Candidate[] }>("suggest_project_provides", root, "local", {}, spec.key),
      { force: true },
    );
    if (outcome.ok) setCandidates(listOf<Candidate>(outcome.value?.Candidates));
  }, [run, deviceId, root]);

  const reload = useCallback(() => Promise.all([load(), suggest()]), [load, suggest]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const changed = draftChanged(saved, draft);
  const invalid = draft ? draftInvalid(draft) : true;
  const total = draft ? draftTotal(draft) : 0;
  const all = candidates ?? [];

  const description = draft?.isMulti
    ? `多产品仓：${draft.products.length} 个产品，${total} 项提供。身份型产品只发身份，密钥留在 Bitwarden。`
    : "登记本项目提供的 Git 资产；secrets 由 .secrets 同步规则决定，不在这里声明。";

  const footer = draft && (
    <CardFooter>
      <ActionButton
        spec={specs.save}
        runningLabel="保存中…"
        disabled={!changed || invalid}
        action={() => callMethod("save_project_provides", root, "local", savePayload(draft), specs.save.key)}
        onSuccess={() => reload()}
      >
        保存提供项
      </ActionButton>
      <span className="text-[12px] text-faint">{changed ? "有未保存的改动" : `已配置 ${total} 项`}</span>
    </CardFooter>
  );

  let body;
  if (!draft) {
    body = <LoadingView />;
  } else if (draft.isMulti) {
    body = (
      <>
        {draft.products.map((p, i) => (
          <ProductCard
            key={`${i}:${p.Name}`}
            product={p}
            editingKey={editing}
            setEditingKey={setEditing}
            candidates={candidatesOfProduct(all, p.Name)}
            onProduct={(next) => setDraft((d) => d && replaceProduct(d, next))}
            onItems={(items) => setDraft((d) => d && replaceProductItems(d, p.Name, items))}
          />
        ))}
        <Card>{footer}</Card>
      </>
    );
  } else {
    const single = candidatesOfProduct(all, "");
    const dirs = draft.authorDirs.length ? draft.authorDirs.join("、") : "skills、commands、rules、mcp";
    const mappings = draft.mappings;
    const setMappings = (next: typeof mappings) => setDraft((d) => d && replaceMappings(d, next));
    body = (
      <Card>
        <CardBody className="flex flex-col gap-4">
          <AuthorBaseField
            value={draft.root}
            savedDirs={saved?.authorDirs ?? []}
            pending={draft.root !== (saved?.root ?? "")}
            onCommit={(text) => setDraft((d) => d && commitBase(d, text))}
          />
          <CandidatePicker
            candidates={single}
            onAdd={(added) => {
              setMappings([...mappings, ...added]);
              setEditing(null);
            }}
          />
          {mappings.length === 0 ? (
            <EmptyState
              text="当前项目还没有登记提供项"
              hint={
                single.length > 0
                  ? "上面是从作者目录扫描到的资产，勾选即可登记。"
                  : `请先在上面列出的作者目录中创建资产（${dirs}），再重新扫描。`
              }
            />
          ) : (
            <div className="divide-y divide-line">
              {mappings.map((item, i) => {
                const key = `single-${i}`;
                return (
                  <ProvideRow
                    key={key}
                    item={item}
                    editing={editing === key}
                    onEdit={() => setEditing(key)}
                    onDone={() => setEditing(null)}
                    onChange={(next) => setMappings(mappings.map((x, j) => (j === i ? next : x)))}
                    onRemove={() => {
                      setMappings(mappings.filter((_, j) => j !== i));
                      setEditing(null);
                    }}
                  />
                );
              })}
            </div>
          )}
        </CardBody>
        {footer}
      </Card>
    );
  }

  return (
    <Page data-testid="view-provides">
      <WorkspacePageHeader
        title="我提供的资产"
        description={description}
        label={label}
        root={root}
        onBack={onBack}
        actions={
          <Button variant="outline" onClick={() => void suggest()}>
            <RefreshCw aria-hidden className="size-4" />
            重新扫描
          </Button>
        }
      />
      <PageScroll>
        <div className="flex flex-col gap-4">
          <div className="empty:hidden">
            <ActionStatus actionKey={specs.load.key} />
            <ActionStatus actionKey={specs.suggest.key} />
            <ActionStatus actionKey={specs.save.key} />
          </div>
          {body}
        </div>
      </PageScroll>
    </Page>
  );
}
