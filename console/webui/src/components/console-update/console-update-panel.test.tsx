// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ActionProvider } from "../../actions/provider";
import { createActionStore } from "../../actions/store";
import { deferred } from "../../test/fake-transport";
import { toConsoleUpdateView, type ConsoleUpdateView } from "../../ipc/update";
import {
  ConsoleUpdatePanel,
  FOCUS_RING_MS,
  summarizeUpdate,
  type ConsoleUpdatePanelProps,
} from "./console-update-panel";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const view = (result: unknown, over: Record<string, unknown> = {}): ConsoleUpdateView =>
  toConsoleUpdateView({
    currentVersion: "1.13.99",
    channel: "stable",
    allowedChannels: ["stable", "dev"],
    canAutoInstall: false,
    result,
    status: { lastResult: "LAST_RESULT_UNSPECIFIED", lastSeenSequence: "0", skippedCodes: [] },
    ...over,
  });

const available = {
  updateAvailable: {
    planId: "p",
    version: "1.14.0",
    code: "1014000",
    releaseNotesMarkdown: "第一行\n第二行",
    applyDisposition: "APPLY_DISPOSITION_INTERNAL",
    artifacts: [],
    priorReleaseNotes: [],
  },
};

function renderPanel(over: Partial<ConsoleUpdatePanelProps> = {}) {
  const props: ConsoleUpdatePanelProps = {
    status: null,
    error: "",
    onCheck: vi.fn(async () => undefined),
    onInstall: vi.fn(async () => undefined),
    onChannelChange: vi.fn(async () => undefined),
    ...over,
  };
  const store = createActionStore();
  const utils = render(
    <ActionProvider store={store}>
      <ConsoleUpdatePanel {...props} />
    </ActionProvider>,
  );
  return { ...utils, props, store };
}

describe("summarizeUpdate", () => {
  it.each([
    ["no envelope", null, "quiet", "尚未完成检查"],
    ["a result without a case", view({}), "quiet", "尚未完成检查"],
    ["update available", view(available), "warn", "可更新至 1.14.0"],
    ["up to date", view({ upToDate: { sequence: "3", currentIsYanked: false } }), "good", "已是最新版本"],
    ["throttled", view({ throttled: { nextAllowedAt: "2026-03-01T08:00:00Z" } }), "quiet", "检查已节流"],
    ["fallback", view({ fallbackRequired: { message: "请手动安装" } }), "warn", "需要手动更新"],
    ["failed", view({ failed: { error: { message: "network down" } } }), "warn", "检查失败"],
  ])("%s", (_name, status, tone, text) => {
    expect(summarizeUpdate(status).badge).toEqual({ tone, text });
  });
});

describe("ConsoleUpdatePanel", () => {
  it("before the first answer shows unknown version, no check yet and a disabled stable select", () => {
    renderPanel();
    expect(screen.getByTestId("console-update-version")).toHaveTextContent("当前 版本未知");
    expect(screen.getByTestId("console-update-result")).toHaveTextContent("尚未完成检查");
    const select = screen.getByLabelText("更新渠道") as HTMLSelectElement;
    expect(select).toBeDisabled();
    expect(select.value).toBe("stable");
    expect(screen.queryByText("下载安装包")).toBeNull();
  });

  it("offers stable and dev when the envelope lists no channels", () => {
    renderPanel({ status: view(available, { allowedChannels: [], channel: "" }) });
    const options = within(screen.getByLabelText("更新渠道")).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["stable", "dev"]);
    expect((screen.getByLabelText("更新渠道") as HTMLSelectElement).value).toBe("stable");
  });

  it("an available update shows its notes as text and the installer button", () => {
    const { props } = renderPanel({ status: view(available) });
    expect(screen.getByTestId("console-update-version")).toHaveTextContent("当前 1.13.99");
    const notes = screen.getByTestId("console-update-notes");
    expect(notes.textContent).toBe("第一行\n第二行");
    expect(notes.className).toContain("whitespace-pre-wrap");
    fireEvent.click(screen.getByRole("button", { name: "下载安装包" }));
    expect(props.onInstall).toHaveBeenCalledOnce();
  });

  it("reads 下载并安装 when the console can install by itself", () => {
    renderPanel({ status: view(available, { canAutoInstall: true }) });
    expect(screen.getByRole("button", { name: "下载并安装" })).toBeInTheDocument();
  });

  it("shows the start-up error, the failure and the fallback messages as notices", () => {
    const { rerender } = renderPanel({
      status: view({ failed: { error: { message: "network down" } } }),
      error: '无效更新渠道 "beta"（允许: stable, dev）',
    });
    expect(screen.getByText('自动检查失败：无效更新渠道 "beta"（允许: stable, dev）')).toBeInTheDocument();
    expect(screen.getByText("network down")).toBeInTheDocument();
    rerender(
      <ActionProvider store={createActionStore()}>
        <ConsoleUpdatePanel
          status={view({ fallbackRequired: { message: "请手动安装" } })}
          error=""
          onCheck={async () => {}}
          onInstall={async () => {}}
          onChannelChange={async () => {}}
        />
      </ActionProvider>,
    );
    expect(screen.getByText("请手动安装")).toBeInTheDocument();
    expect(screen.queryByText(/自动检查失败/)).toBeNull();
  });

  it("changing the channel calls the handler only for another channel", () => {
    const { props } = renderPanel({ status: view(available) });
    const select = screen.getByLabelText("更新渠道");
    fireEvent.change(select, { target: { value: "stable" } });
    expect(props.onChannelChange).not.toHaveBeenCalled();
    fireEvent.change(select, { target: { value: "dev" } });
    expect(props.onChannelChange).toHaveBeenCalledWith("dev");
  });

  it("a running install blocks the check and shows its running label", async () => {
    const install = deferred<unknown>();
    const { props } = renderPanel({ status: view(available), onInstall: vi.fn(() => install.promise) });
    fireEvent.click(screen.getByRole("button", { name: "下载安装包" }));
    expect(await screen.findByRole("button", { name: /下载更新中…/ })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /检查更新/ })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: /检查更新/ }));
    expect(props.onCheck).not.toHaveBeenCalled();
    await act(async () => install.resolve(undefined));
    expect(screen.getByRole("button", { name: /检查更新/ })).toBeEnabled();
  });

  it("a failed check shows in its inline status card", async () => {
    renderPanel({ status: view(available), onCheck: vi.fn(async () => Promise.reject("更新引擎返回未知错误")) });
    fireEvent.click(screen.getByRole("button", { name: /检查更新/ }));
    expect(await screen.findByText(/更新引擎返回未知错误/)).toBeInTheDocument();
  });

  it("a focus signal scrolls the panel into view and rings it for 1.6 s, restarting on a new signal", () => {
    vi.useFakeTimers();
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    const props = {
      status: null,
      error: "",
      onCheck: async () => {},
      onInstall: async () => {},
      onChannelChange: async () => {},
    };
    const store = createActionStore();
    const ui = (signal: number) => (
      <ActionProvider store={store}>
        <ConsoleUpdatePanel {...props} focusSignal={signal} />
      </ActionProvider>
    );
    const { rerender } = render(ui(0));
    const panel = screen.getByTestId("console-update-panel");
    expect(scroll).not.toHaveBeenCalled();
    rerender(ui(1));
    expect(scroll).toHaveBeenCalledWith({ behavior: "smooth", block: "start" });
    expect(panel).toHaveAttribute("data-focus-ring", "on");
    act(() => vi.advanceTimersByTime(FOCUS_RING_MS - 100));
    rerender(ui(2));
    act(() => vi.advanceTimersByTime(FOCUS_RING_MS - 100));
    expect(panel).toHaveAttribute("data-focus-ring", "on");
    act(() => vi.advanceTimersByTime(200));
    expect(panel).not.toHaveAttribute("data-focus-ring");
  });
});
