// Binds a project directory to a project of the private repository, creating
// that project first when it does not exist yet.
import { useState } from "react";
import type { ProjectEntry } from "../../app/model";
import { ActionButton, ActionStatus } from "../../components/actions/action-views";
import { Field, SelectInput, TextInput } from "../../components/layout/form";
import { Notice } from "../../components/ui/blocks";
import {
  availableProjects,
  bindButtonText,
  bindCall,
  bindSpec,
  chooseProjectName,
  createCall,
  createRemoteSpec,
  homeProject,
  missingHomeProject,
  newNameFor,
  prepareCall,
  prepareSpec,
  type Preparation,
} from "./model";

export interface BindingFormProps {
  deviceId: string;
  project: ProjectEntry;
  onBound: (project: ProjectEntry) => unknown;
}

export function BindingForm({ deviceId, project, onBound }: BindingFormProps) {
  const [preparation, setPreparation] = useState<Preparation | null>(null);
  const [chosen, setChosen] = useState("");
  const [newName, setNewName] = useState("");
  const initialised = project.Initialized === true;
  const prepare = prepareSpec(deviceId, project.Root);
  const create = createRemoteSpec(deviceId, project.Root);
  const bind = bindSpec(deviceId, project);
  const bindText = bindButtonText(project);

  const take = (p: Preparation, preferred = "") => {
    setPreparation(p);
    setChosen(chooseProjectName(p, preferred));
    setNewName((current) => newNameFor(current, project));
  };

  const available = availableProjects(preparation);
  const home = homeProject(preparation);
  const missing = missingHomeProject(preparation);

  return (
    <div className="flex flex-col gap-4" data-testid="binding-form">
      <div>
        <ActionStatus actionKey={prepare.key} />
        <ActionStatus actionKey={create.key} />
        <ActionStatus actionKey={bind.key} />
      </div>
      {!preparation ? (
        <div className="flex flex-wrap items-center gap-3">
          <ActionButton
            spec={prepare}
            runningLabel="检查中…"
            action={() => prepareCall(project.Root, prepare.key)}
            onSuccess={(p) => take(p ?? {})}
          >
            {initialised ? "读取私仓项目列表" : "检查并初始化"}
          </ActionButton>
          <span className="text-[12px] text-faint">读取私仓里可用的项目名，不会修改任何文件。</span>
        </div>
      ) : (
        <>
          {missing && (
            <Notice
              text={`当前绑定的 “${missing}” 不在私仓里，所以拉不到任何资产。选一个已有项目，或在下面就地新建它。`}
            />
          )}
          {available.length > 0 ? (
            <Field label="本仓项目" className="max-w-[24rem]" hint={home ? `设备上记录的绑定：${home}` : undefined}>
              <SelectInput value={chosen} onChange={(e) => setChosen(e.target.value)}>
                {available.map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </SelectInput>
            </Field>
          ) : (
            <Notice tone="info" text="仓库中没有项目清单，将保留本地最小配置。" />
          )}
          <div>
            <ActionButton
              spec={bind}
              runningLabel={initialised ? "保存中…" : "初始化中…"}
              action={() => bindCall(project, chosen, bind.key)}
              onSuccess={(entry) => onBound(entry)}
            >
              {bindText}
            </ActionButton>
          </div>
          <div className="flex flex-col gap-2 rounded-lg border border-dashed border-line p-3">
            <p className="text-[12px] text-muted">
              私仓里还没有想绑的项目？先在这里建一个，它会出现在上面的下拉框里并自动选中，仍要点「{bindText}
              」才会真正绑定。
            </p>
            <div className="flex flex-wrap gap-2">
              <TextInput
                aria-label="新项目名"
                className="max-w-[20rem] font-mono"
                placeholder="小写字母、数字与连字符"
                value={newName}
                onChange={(e) => setNewName(e.target.value)}
              />
              <ActionButton
                spec={create}
                variant="secondary"
                runningLabel="创建中…"
                disabled={newName.trim() === ""}
                action={() => createCall(project, newName, create.key)}
                onSuccess={(v) => take(v.preparation ?? {}, v.created?.Name ?? "")}
              >
                在私仓新建
              </ActionButton>
            </div>
          </div>
        </>
      )}
    </div>
  );
}
