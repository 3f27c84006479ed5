// The three-step set-up of a device whose server is not initialised yet:
// repository and runtime settings, the Global bundles, then the first pull.
import { Check, CheckCircle2, Search } from "lucide-react";
import { useState } from "react";
import { actionSpec, ActionResources } from "../../actions/registry";
import type { GlobalSettings } from "../../app/model";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Field, CheckboxChip, TextInput } from "../../components/layout/form";
import { Card, CardBody, CardFooter, CardHeader, Page, PageHeader, PageScroll } from "../../components/layout/page";
import { EmptyState, Spinner } from "../../components/ui/blocks";
import { Button } from "../../components/ui/button";
import { callMethod } from "../../ipc/commands";
import { cn } from "../../lib/cn";
import { toggleItem } from "../../lib/text";
import { SubscriptionRow } from "../../components/subscriptions/SubscriptionRow";
import {
  initialOnboardingFields,
  latestRequires,
  onboardingSteps,
  preselectedBundles,
  repoAuthFailure,
  visibleBundles,
  type CandidatesResult,
  type SaveSettingsAnswer,
} from "./model";

export interface OnboardingViewProps {
  deviceId: string;
  globalSettings: GlobalSettings | null;
  setGlobalSettings: (settings: GlobalSettings) => void;
  onComplete: () => Promise<unknown>;
  onPull: () => Promise<unknown>;
}

export const onboardingSettingsSpec = (deviceId: string) =>
  actionSpec(
    "onboarding:settings",
    "验证并保存设备配置",
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
    "设备配置已保存",
  );

export const onboardingAssetsSpec = (deviceId: string) =>
  actionSpec(
    "onboarding:assets",
    "保存 Global 资产选择",
    deviceId,
    [ActionResources.globalWorkspace],
    "write",
    "Global 资产选择已保存",
  );

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function OnboardingView({
  deviceId,
  globalSettings,
  setGlobalSettings,
  onComplete,
  onPull,
}: OnboardingViewProps) {
  const [initial] = useState(() => initialOnboardingFields(globalSettings));
  const [step, setStep] = useState(1);
  const [repoUrl, setRepoUrl] = useState(initial.repoUrl);
  const [ides, setIdes] = useState<string[]>(initial.ides);
  const [idleTimeout, setIdleTimeout] = useState(initial.idleTimeout);
  const [candidates, setCandidates] = useState<CandidatesResult | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [search, setSearch] = useState("");
  const [finishing, setFinishing] = useState<"pull" | "enter" | null>(null);

  const settingsSpec = onboardingSettingsSpec(deviceId);
  const assetsSpec = onboardingAssetsSpec(deviceId);
  const available = texts(globalSettings?.AvailableIDEs);

  const saveSettings = async () => {
    const key = settingsSpec.key;
    const answer = await callMethod<SaveSettingsAnswer>(
      "save_global_settings",
      "",
      "global",
      { RepoURL: repoUrl, IDEs: ides, ServerIdleTimeout: idleTimeout },
      key,
    );
    const failure = repoAuthFailure(answer);
    if (failure) throw new Error(failure);
    setGlobalSettings(await callMethod<GlobalSettings>("load_global_settings", "", "global", {}, key));
    return callMethod<CandidatesResult>("list_subscription_candidates", "", "global", {}, key);
  };

  const finish = async (which: "pull" | "enter") => {
    if (finishing) return;
    setFinishing(which);
    try {
      await (which === "pull" ? onPull() : onComplete());
    } finally {
      setFinishing(null);
    }
  };

  const bundles = candidates?.Bundles ?? [];
  const shown = visibleBundles(bundles, search);

  return (
    <Page data-testid="view-onboarding">
      <PageHeader
        title="准备这台设备"
        description="三步完成初始化：连上私仓、选好 Global 资产、拉取落地。之后都能在设置里改。"
      />
      <PageScroll>
        <div className="grid max-w-[64rem] gap-6 lg:grid-cols-[14rem_minmax(0,1fr)]">
          <ol className="flex flex-col gap-1" aria-label="初始化步骤">
            {onboardingSteps.map((s) => {
              const done = s.step < step;
              const now = s.step === step;
              return (
                <li
                  key={s.step}
                  aria-current={now ? "step" : undefined}
                  className={cn("flex items-start gap-3 rounded-lg px-3 py-2", now ? "bg-panel-hi" : "opacity-60")}
                >
                  <span
                    className={cn(
                      "mt-0.5 flex size-5 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold",
                      done ? "bg-good/20 text-good" : now ? "bg-accent text-white" : "bg-panel-hi text-muted",
                    )}
                  >
                    {done ? <Check aria-hidden className="size-3" strokeWidth={3} /> : s.step}
                  </span>
                  <span className="min-w-0">
                    <span className={cn("block text-[13px] text-ink", now && "font-medium")}>{s.title}</span>
                    <span className="block text-[12px] text-faint">{s.hint}</span>
                  </span>
                </li>
              );
            })}
          </ol>
          <div className="min-w-0">
            <ActionStatus actionKey={settingsSpec.key} />
            <ActionStatus actionKey={assetsSpec.key} />
            {step === 1 && (
              <Card>
                <CardHeader title="私仓与运行环境" description="保存时会校验私仓是否可达。" />
                <CardBody className="flex flex-col gap-4">
                  <Field label="Zub 私仓地址" hint="需要这台设备已配置好 Git 凭据。">
                    <TextInput
                      className="font-mono"
                      placeholder="https://..."
                      value={repoUrl}
                      onChange={(e) => setRepoUrl(e.target.value)}
                    />
                  </Field>
                  <Field label="服务空闲退出" hint="无请求后自动退出的时长，例如 30m。">
                    <TextInput
                      className="max-w-[10rem]"
                      value={idleTimeout}
                      onChange={(e) => setIdleTimeout(e.target.value)}
                    />
                  </Field>
                  <div className="flex flex-col gap-1.5">
                    <div className="text-[13px] font-medium text-muted">目标 IDE</div>
                    <div className="flex flex-wrap gap-2">
                      {available.map((ide) => (
                        <CheckboxChip
                          key={ide}
                          label={ide}
                          checked={ides.includes(ide)}
                          onChange={() => setIdes((list) => toggleItem(list, ide))}
                        />
                      ))}
                    </div>
                  </div>
                </CardBody>
                <CardFooter>
                  <ActionButton
                    spec={settingsSpec}
                    action={saveSettings}
                    runningLabel="验证并保存中…"
                    onSuccess={(value) => {
                      setCandidates(value);
                      setSelected(preselectedBundles(value?.Bundles ?? []));
                      setStep(2);
                    }}
                  >
                    验证并继续
                  </ActionButton>
                  <span className="text-[12px] text-faint">私仓不可达时会停在这一步并说明原因。</span>
                </CardFooter>
              </Card>
            )}
            {step === 2 && candidates && (
              <Card>
                <CardHeader
                  title="选择 Global 资产"
                  description={`已选 ${selected.length} / ${bundles.length}。带 global 标签的会在新机器上默认勾选。`}
                />
                <CardBody className="flex flex-col gap-3">
                  <div className="relative">
                    <Search
                      aria-hidden
                      className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-faint"
                    />
                    <TextInput
                      className="pl-9"
                      placeholder="搜索资产或描述"
                      value={search}
                      onChange={(e) => setSearch(e.target.value)}
                    />
                  </div>
                  <div className="max-h-[26rem] overflow-y-auto rounded-lg border border-line">
                    {shown.length === 0 ? (
                      <EmptyState
                        className="border-0"
                        text="没有匹配的资产"
                        hint="换个关键词，或先确认私仓连接正常。"
                      />
                    ) : (
                      <div className="divide-y divide-line">
                        {shown.map((b) => (
                          <SubscriptionRow
                            key={`${b.Vault ?? ""}/${b.Name}`}
                            item={b}
                            ticked={selected.includes(b.Name)}
                            pin=""
                            changed={false}
                            compact
                            onToggle={() => setSelected((list) => toggleItem(list, b.Name))}
                          />
                        ))}
                      </div>
                    )}
                  </div>
                </CardBody>
                <CardFooter>
                  <ActionButton
                    spec={assetsSpec}
                    runningLabel="保存中…"
                    action={() =>
                      callMethod("set_requires", "", "global", { Requires: latestRequires(selected) }, assetsSpec.key)
                    }
                    onSuccess={() => setStep(3)}
                  >
                    保存选择
                  </ActionButton>
                  <Button variant="ghost" onClick={() => setStep(1)}>
                    返回上一步
                  </Button>
                </CardFooter>
              </Card>
            )}
            {step === 3 && (
              <Card>
                <CardBody className="flex flex-col items-center gap-3 py-10 text-center">
                  <CheckCircle2 aria-hidden className="size-12 text-good" />
                  <div className="text-lg font-semibold text-ink">设备初始化完成</div>
                  <p className="max-w-md text-[13px] text-muted">
                    现在可以直接拉取 Global 资产落地到用户环境，也可以先进入控制台接管项目目录。
                  </p>
                  <div className="mt-2 flex flex-wrap justify-center gap-2">
                    <Button disabled={finishing !== null} onClick={() => void finish("pull")}>
                      {finishing === "pull" ? (
                        <>
                          <Spinner />
                          拉取中…
                        </>
                      ) : (
                        "拉取 Global 资产"
                      )}
                    </Button>
                    <Button variant="outline" disabled={finishing !== null} onClick={() => void finish("enter")}>
                      {finishing === "enter" ? (
                        <>
                          <Spinner />
                          进入中…
                        </>
                      ) : (
                        "进入控制台"
                      )}
                    </Button>
                  </div>
                </CardBody>
              </Card>
            )}
          </div>
        </div>
      </PageScroll>
    </Page>
  );
}
