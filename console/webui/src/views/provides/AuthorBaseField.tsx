// The author-directory base point of a single-list project. The typed text is
// committed when the field is left or Enter is pressed, so the registered
// sources move once, not at every keystroke.
import { useEffect, useState } from "react";
import { Field, TextInput } from "../../components/layout/form";

const DEFAULT_DIRS = ["skills", "commands", "rules", "mcp"];

export function AuthorBaseField({
  value,
  savedDirs,
  pending,
  onCommit,
}: {
  value: string;
  savedDirs: readonly string[];
  pending: boolean;
  onCommit: (text: string) => void;
}) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const dirs = pending ? DEFAULT_DIRS.map((d) => (value ? `${value}/${d}` : d)) : savedDirs;
  return (
    <div className="flex flex-col gap-2">
      <Field
        label="作者目录基准点"
        className="max-w-[24rem]"
        hint="新项目默认 ZubAssets；旧项目留空仍表示仓库根。不能指向 .zub 或 .cursor 等工具目录。"
      >
        <TextInput
          aria-label="作者目录基准点"
          placeholder="ZubAssets"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => onCommit(text)}
          onKeyDown={(e) => {
            if (e.key === "Enter") onCommit(text);
          }}
        />
      </Field>
      <div className="font-mono text-[12px] break-all whitespace-pre-wrap text-faint" data-testid="author-dirs">
        {dirs.map((d) => `${d}/`).join("  ")}
      </div>
      {pending && (
        <div className="text-[12px] text-warn">已登记来源会随基准点平移；保存后重新扫描才会按新目录取候选。</div>
      )}
    </div>
  );
}
