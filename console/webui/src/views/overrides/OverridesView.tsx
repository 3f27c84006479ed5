// The local-overrides view: pick an installed official asset of the project,
// edit its files, preview the diff, and submit it upstream, which opens the
// ticket and switches the local override on.
import { ExternalLink as ExternalLinkIcon, Pencil, RefreshCw } from "lucide-react";
import { WorkspacePageHeader } from "../workspace-page-header";
import { useCallback, useEffect, useState } from "react";
import { useActionRegistry } from "../../actions/provider";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Field, SelectInput, TextInput } from "../../components/layout/form";
import { Card, CardBody, CardHeader, Page, PageScroll } from "../../components/layout/page";
import { useReveal } from "../../components/layout/use-reveal";
import { Badge } from "../../components/ui/badge";
import { EmptyState, LoadingView, Notice } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { ExternalLink } from "../../components/ui/external-link";
import { callMethod } from "../../ipc/commands";
import { listOf, textOf } from "../../lib/values";
import {
  canSubmit,
  filesOf,
  identityOf,
  overridesSpecs,
  requestBody,
  submitLabel,
  submitPayload,
  type AssetEdit,
  type AssetFile,
  type EditableAsset,
  type SubmitMode,
} from "./overrides";

export interface OverridesViewProps {
  deviceId: string;
  root: string;
  label: string;
  onBack: () => void;
}

interface Created {
  Kind?: string;
  URL?: string;
}

export function OverridesView({ deviceId, root, label, onBack }: OverridesViewProps) {
  const { run } = useActionRegistry();
  const specs = overridesSpecs(deviceId, root);
  const [assets, setAssets] = useState<EditableAsset[] | null>(null);
  const [edit, setEdit] = useState<AssetEdit | null>(null);
  const [files, setFiles] = useState<AssetFile[]>([]);
  const [diff, setDiff] = useState("");
  const [upstream, setUpstream] = useState("");
  const [title, setTitle] = useState("");
  const [mode, setMode] = useState<SubmitMode>("issue");
  const [branch, setBranch] = useState("");
  const [created, setCreated] = useState<Created | null>(null);
  const editRef = useReveal<HTMLDivElement>(edit, "start");
  const diffRef = useReveal<HTMLPreElement>(diff);
  const createdRef = useReveal<HTMLDivElement>(created);

  const load = useCallback(async () => {
    const spec = overridesSpecs(deviceId, root).list;
    const outcome = await run(
      spec,
      () => callMethod<{ Assets?: EditableAsset[] }>("list_official_asset_edits", root, "local", {}, spec.key),
      { force: true },
    );
    if (outcome.ok) setAssets(listOf<EditableAsset>(outcome.value?.Assets));
  }, [run, deviceId, root]);

  useEffect(() => {
    void load();
  }, [load]);

  const fields = { upstream, title, mode, branch };

  return (
    <Page data-testid="view-overrides">
      <WorkspacePageHeader
        title="本地覆写"
        description="临时修改这个项目里已安装的资产，并关联上游 Issue 或 PR。注册表只由提供方 CI 写。"
        label={label}
        root={root}
        onBack={onBack}
        actions={
          <Button variant="outline" onClick={() => void load()}>
            <RefreshCw aria-hidden className="size-4" />
            刷新
          </Button>
        }
      />
      <PageScroll>
        <div className="flex flex-col gap-4">
          <div className="empty:hidden">
            <ActionStatus actionKey={specs.list.key} />
            <ActionStatus actionKey={specs.edit.key} />
            <ActionStatus actionKey={specs.preview.key} />
            <ActionStatus actionKey={specs.submit.key} />
          </div>
          <Card>
            <CardHeader title="可修改的已安装资产" description="只列这个项目已经安装的内容。" />
            <CardBody>
              {assets === null ? (
                <LoadingView />
              ) : assets.length === 0 ? (
                <EmptyState text="还没有可修改的已安装资产" hint="先在「订阅」里勾选，再到「更新」页安装。" />
              ) : (
                <ul className="divide-y divide-line">
                  {assets.map((a, i) => (
                    <li key={i} data-testid="override-asset" className="flex items-center gap-3 py-2">
                      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-2 text-[12px]">
                        <span className="min-w-0 font-mono break-all text-ink">{identityOf(a)}</span>
                        <Badge tone="quiet">{textOf(a.BaseVersion) || "未知版本"}</Badge>
                        {a.OverrideActive === true && <Badge tone="warn">覆写中</Badge>}
                        {textOf(a.UpstreamURL) && (
                          <ExternalLink
                            href={a.UpstreamURL}
                            className="inline-flex items-center gap-1 text-accent-hi hover:underline"
                          >
                            上游票据 <ExternalLinkIcon aria-hidden className="size-3" />
                          </ExternalLink>
                        )}
                      </div>
                      <ActionButton
                        spec={specs.edit}
                        variant="outline"
                        size="sm"
                        action={() =>
                          callMethod<AssetEdit>(
                            "load_official_asset_edit",
                            root,
                            "local",
                            { Project: a.Project, Type: a.Type, Name: a.Name },
                            specs.edit.key,
                          )
                        }
                        onSuccess={(value) => {
                          const opened = value ?? {};
                          setEdit(opened);
                          setFiles(filesOf(opened));
                          setUpstream("");
                          setTitle(`fix: ${textOf(a.Name)}`);
                          setDiff("");
                          setCreated(null);
                        }}
                      >
                        <Pencil aria-hidden className="size-3.5" />
                        修改
                      </ActionButton>
                    </li>
                  ))}
                </ul>
              )}
            </CardBody>
          </Card>
          {edit && (
            <Card ref={editRef} data-testid="override-edit" className="scroll-mt-4">
              <CardHeader
                title={identityOf(edit)}
                description="改完先预览 diff，再连带上游票据一起提交。"
                action={
                  <Button variant="ghost" size="sm" onClick={() => setEdit(null)}>
                    关闭
                  </Button>
                }
              />
              <CardBody className="flex flex-col gap-4">
                {files.map((f, i) => (
                  <Field key={i} label={<span className="font-mono break-all">{f.Path}</span>}>
                    <textarea
                      aria-label={f.Path}
                      value={f.Content}
                      onChange={(e) => {
                        const content = e.target.value;
                        setFiles((all) => all.map((x, j) => (j === i ? { ...x, Content: content } : x)));
                      }}
                      className="min-h-48 w-full resize-y rounded-lg border border-line-hi bg-canvas p-3 font-mono text-[12px] text-ink outline-none focus:border-accent"
                    />
                  </Field>
                ))}
                <div className="grid gap-3 md:grid-cols-2">
                  <Field label="上游仓库">
                    <TextInput
                      placeholder="owner/repo"
                      value={upstream}
                      onChange={(e) => setUpstream(e.target.value)}
                    />
                  </Field>
                  <Field label="标题">
                    <TextInput value={title} onChange={(e) => setTitle(e.target.value)} />
                  </Field>
                  <Field label="提交方式">
                    <SelectInput value={mode} onChange={(e) => setMode(e.target.value === "pr" ? "pr" : "issue")}>
                      <option value="issue">Issue</option>
                      <option value="pr">PR</option>
                    </SelectInput>
                  </Field>
                  {mode === "pr" && (
                    <Field label="已推送分支">
                      <TextInput
                        placeholder="owner:branch"
                        value={branch}
                        onChange={(e) => setBranch(e.target.value)}
                      />
                    </Field>
                  )}
                </div>
                <div className="flex flex-wrap gap-2">
                  <ActionButton
                    spec={specs.preview}
                    variant="outline"
                    runningLabel="预览中…"
                    action={() =>
                      callMethod<{ Diff?: string }>(
                        "preview_official_override",
                        root,
                        "local",
                        requestBody(edit, files),
                        specs.preview.key,
                      )
                    }
                    onSuccess={(value) => {
                      setDiff(textOf(value?.Diff));
                      setCreated(null);
                    }}
                  >
                    预览修改
                  </ActionButton>
                  {diff && (
                    <ActionButton
                      spec={specs.submit}
                      runningLabel="提交中…"
                      disabled={!canSubmit(fields)}
                      action={() =>
                        callMethod<Created>(
                          "apply_official_override",
                          root,
                          "local",
                          submitPayload(edit, files, fields),
                          specs.submit.key,
                        )
                      }
                      onSuccess={async (value) => {
                        setCreated(value ?? {});
                        await load();
                      }}
                    >
                      {submitLabel(mode)}
                    </ActionButton>
                  )}
                </div>
                {diff && (
                  <pre
                    ref={diffRef}
                    data-testid="override-diff"
                    className="max-h-80 overflow-y-auto rounded-lg border border-line bg-canvas/60 p-3 font-mono text-[12px] break-all whitespace-pre-wrap text-muted"
                  >
                    {diff}
                  </pre>
                )}
                {created && (
                  <div ref={createdRef}>
                    <Notice
                      tone="info"
                      text={
                        <ExternalLink href={created.URL} className="hover:underline">
                          {`${textOf(created.Kind)} 已创建：${textOf(created.URL)}`}
                        </ExternalLink>
                      }
                    />
                  </div>
                )}
              </CardBody>
            </Card>
          )}
        </div>
      </PageScroll>
    </Page>
  );
}
