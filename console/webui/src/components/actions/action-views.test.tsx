// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ActionProvider, useActionRegistry } from "../../actions/provider";
import { actionSpec, type ActionRecord } from "../../actions/registry";
import { createActionStore } from "../../actions/store";
import { setTransport } from "../../ipc/transport";
import { friendlyError } from "../../lib/messages";
import { deferred, FakeTransport } from "../../test/fake-transport";
import { ExternalLink, safeExternalUrl } from "../ui/external-link";
import { Notice } from "../ui/blocks";
import { ActionButton, ActionCard, ActionStatus, ActionToasts } from "./action-views";

const rec = (over: Partial<ActionRecord>): ActionRecord => ({
  key: "k",
  label: "任务",
  deviceId: "d",
  resources: [],
  kind: "operation",
  generation: 1,
  status: "failed",
  startedAt: 0,
  events: [],
  ...over,
});

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe("ActionCard", () => {
  it("offers the restart only for a server-too-old failure with a callback", () => {
    const onRestart = vi.fn();
    const old = friendlyError('未知服务方法: "list_secrets"');
    const { rerender } = render(<ActionCard record={rec({ error: old })} onRestart={onRestart} />);
    fireEvent.click(screen.getByRole("button", { name: "重启服务并重连" }));
    expect(onRestart).toHaveBeenCalledOnce();
    rerender(<ActionCard record={rec({ error: "别的错误" })} onRestart={onRestart} />);
    expect(screen.queryByText("重启服务并重连")).toBeNull();
    rerender(<ActionCard record={rec({ error: old })} />);
    expect(screen.queryByText("重启服务并重连")).toBeNull();
  });

  it("draws the bar only for a positive total, capped at 100 %", () => {
    const { container, rerender } = render(
      <ActionCard record={rec({ status: "running", progress: { phase: "p", current: 3, total: 0 } })} />,
    );
    expect(container.querySelector(".bg-accent")).toBeNull();
    rerender(<ActionCard record={rec({ status: "running", progress: { phase: "p", current: 3, total: 2 } })} />);
    expect((container.querySelector(".bg-accent") as HTMLElement).style.width).toBe("100%");
  });

  // A finished card never keeps the bar where the last event left it.
  it.each([
    ["running", {}, "50%"],
    ["succeeded", {}, "100%"],
    ["succeeded", { warning: "2 个工作区中有 1 个更新失败：Alpha" }, null],
    ["failed", { error: "x" }, null],
  ] as const)("a %s card %j half-way through its progress shows the bar at %s", (status, over, width) => {
    const progress = { phase: "删除", current: 1, total: 2 };
    const { container } = render(<ActionCard record={rec({ status, progress, ...over })} />);
    const bar = container.querySelector<HTMLElement>(".bg-accent");
    expect(bar?.style.width ?? null).toBe(width);
  });

  it("a warned success stays like a failure, in the warning tone, with its text", () => {
    vi.useFakeTimers();
    const onDismiss = vi.fn();
    render(<ActionCard record={rec({ status: "succeeded", warning: "还差一步" })} onDismiss={onDismiss} />);
    act(() => void vi.advanceTimersByTime(10_000));
    expect(onDismiss).not.toHaveBeenCalled();
    const card = screen.getByRole("status");
    expect(card).toHaveAttribute("data-status", "warning");
    expect(card).toHaveClass("border-warn/45");
    expect(card).toHaveTextContent("还差一步");
  });

  it("an information notice carries an info icon, the others a warning triangle", () => {
    const { container } = render(
      <>
        <Notice tone="info" text="Atlas API：更新完成" />
        <Notice tone="bad" text="Beacon Web：工作区正忙，稍后再试" />
        <Notice text="已跳过" />
      </>,
    );
    const icons = [...container.querySelectorAll("svg")].map((svg) =>
      svg.classList.contains("lucide-info") ? "info" : "triangle",
    );
    expect(icons).toEqual(["info", "triangle", "triangle"]);
  });

  it("a succeeded card dismisses itself after 4 s; a failed one stays", () => {
    vi.useFakeTimers();
    const onDismiss = vi.fn();
    const { rerender } = render(<ActionCard record={rec({ status: "failed", error: "x" })} onDismiss={onDismiss} />);
    act(() => void vi.advanceTimersByTime(10_000));
    expect(onDismiss).not.toHaveBeenCalled();
    rerender(<ActionCard record={rec({ status: "succeeded" })} onDismiss={onDismiss} />);
    act(() => void vi.advanceTimersByTime(3_999));
    expect(onDismiss).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(onDismiss).toHaveBeenCalledOnce();
  });

  it("shows server text as text, never as markup", () => {
    const html = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const { container } = render(<ActionCard record={rec({ label: html, error: html })} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(screen.getAllByText(html)).toHaveLength(2);
    render(<Notice text={html} />);
    expect(container.ownerDocument.querySelector("img")).toBeNull();
  });
});

function Runner({ onReady }: { onReady: (r: ReturnType<typeof useActionRegistry>) => void }) {
  onReady(useActionRegistry());
  return null;
}

describe("registry views", () => {
  it("useActionRegistry outside the provider fails with its message", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Runner onReady={() => {}} />)).toThrow("useActionRegistry 必须在 ActionProvider 内使用");
  });

  it("toasts show two finished at most, running ones all, and close by dismissing", async () => {
    const store = createActionStore();
    render(
      <ActionProvider store={store}>
        <ActionToasts />
      </ActionProvider>,
    );
    const hold = deferred<void>();
    await act(async () => {
      for (const k of ["a", "b", "c"])
        await store.run(actionSpec(k, `done ${k}`, "d", [], "operation"), async () => {});
      void store.run(actionSpec("r1", "run 1", "d", [], "operation"), () => hold.promise);
      void store.run(actionSpec("r2", "run 2", "d2", [], "write"), () => hold.promise);
    });
    const keys = [...document.querySelectorAll("[data-action-key]")].map((e) => e.getAttribute("data-action-key"));
    expect(keys.sort()).toEqual(["b", "c", "r1", "r2"]);
    expect(screen.getAllByRole("button", { name: "关闭" })).toHaveLength(2);
    act(() => fireEvent.click(screen.getAllByRole("button", { name: "关闭" })[0]));
    expect(document.querySelectorAll("[data-action-key]")).toHaveLength(4);
    await act(async () => hold.resolve());
  });

  it("ActionStatus hides a succeeded read and shows a failure", async () => {
    const store = createActionStore();
    render(
      <ActionProvider store={store}>
        <ActionStatus actionKey="r" />
        <ActionStatus actionKey="w" />
      </ActionProvider>,
    );
    await act(async () => {
      await store.run(actionSpec("r", "读", "d", [], "read"), async () => 1);
      await store.run(actionSpec("w", "写", "d", [], "write"), () => Promise.reject("写失败"));
    });
    expect(screen.queryByText("读")).toBeNull();
    expect(screen.getByText("写失败")).toBeInTheDocument();
  });

  it("ActionButton runs once, shows its running label, and calls back on success only", async () => {
    const store = createActionStore();
    const spec = actionSpec("save", "正在保存", "d", ["x"], "write");
    const hold = deferred<number>();
    const onSuccess = vi.fn();
    const action = vi.fn(() => hold.promise);
    render(
      <ActionProvider store={store}>
        <ActionButton spec={spec} action={action} onSuccess={onSuccess}>
          保存
        </ActionButton>
      </ActionProvider>,
    );
    const button = screen.getByRole("button");
    act(() => fireEvent.click(button));
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("正在保存");
    act(() => fireEvent.click(button));
    await act(async () => hold.resolve(3));
    expect(action).toHaveBeenCalledOnce();
    expect(onSuccess).toHaveBeenCalledWith(3);
    expect(button).toHaveTextContent("保存");
    expect(button).toBeEnabled();
  });

  it("the provider records operation events from the bridge and stops listening on unmount", async () => {
    const store = createActionStore();
    const { unmount } = render(<ActionProvider store={store} />);
    await act(async () => {});
    const hold = deferred<void>();
    act(() => void store.run(actionSpec("op", "op", "d", [], "operation"), () => hold.promise));
    act(() => fake.emit("operation-event", { actionKey: "op", operationId: "o9", message: "m" }));
    expect(store.getState().records.get("op")?.operationId).toBe("o9");
    unmount();
    expect(fake.listenerCount("operation-event")).toBe(0);
    await act(async () => hold.resolve());
  });
});

describe("links from servers", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http://example.com", "http://example.com/"],
    ["javascript:alert(1)", null],
    ["JAVASCRIPT:alert(1)", null],
    ["data:text/html,hi", null],
    ["file:///etc/passwd", null],
    ["/relative", null],
    ["", null],
  ])("safeExternalUrl(%s)", (url, safe) => {
    expect(safeExternalUrl(url)).toBe(safe);
  });

  it("renders http(s) as a new-window link without referrer and anything else as text", () => {
    render(
      <>
        <ExternalLink href="https://example.com/t">票据</ExternalLink>
        <ExternalLink href="javascript:alert(1)">坏链接</ExternalLink>
      </>,
    );
    const a = screen.getByRole("link", { name: "票据" });
    expect(a).toHaveAttribute("target", "_blank");
    expect(a.getAttribute("rel")).toContain("noreferrer");
    expect(a).toHaveAttribute("referrerpolicy", "no-referrer");
    expect(screen.getByText("坏链接").tagName).toBe("SPAN");
    expect(screen.queryByRole("link", { name: "坏链接" })).toBeNull();
  });
});
