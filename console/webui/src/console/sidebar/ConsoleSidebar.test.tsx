// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { newConnectionDraft } from "../../app/model";
import { ConsoleSidebar, type ConsoleSidebarProps } from "./ConsoleSidebar";

afterEach(cleanup);

const A = { ...newConnectionDraft(), id: "A", label: "甲", kind: "local" };
const B = { ...newConnectionDraft(), id: "B", label: "乙", kind: "ssh", ssh_host: "b" };

function renderSidebar(over: Partial<ConsoleSidebarProps> = {}) {
  const props: ConsoleSidebarProps = {
    saved: [A, B],
    current: A,
    ping: { version: "2.4.0", instance_id: "i", unlocked: true },
    consoleVersion: "1.13.99",
    updateVersion: "",
    view: "overview",
    projectCount: 0,
    project: null,
    onboarding: false,
    busy: false,
    onView: vi.fn(),
    onProject: vi.fn(),
    onConnect: vi.fn(),
    onConsoleUpdate: vi.fn(),
    onDisconnect: vi.fn(),
    ...over,
  };
  render(<ConsoleSidebar {...props} />);
  return props;
}

const nav = () => within(screen.getByRole("navigation", { name: "控制台导航" }));

describe("ConsoleSidebar", () => {
  it("lists devices, the groups in order, and no count for zero projects", () => {
    const p = renderSidebar();
    const devices = within(screen.getByRole("region", { name: "设备" })).getAllByRole("button");
    expect(devices.map((d) => d.textContent)).toEqual(["甲本机 zub-server", "乙b → 127.0.0.1:47653"]);
    expect(devices[0]).toHaveAttribute("aria-current", "true");
    fireEvent.click(devices[1]);
    expect(p.onConnect).toHaveBeenCalledWith(B);
    expect(
      nav()
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["概览", "Global 资产", "项目", "更新", "删除", "设置"]);
    expect(nav().getByRole("button", { name: "概览" })).toHaveAttribute("aria-current", "page");
    fireEvent.click(nav().getByRole("button", { name: "更新" }));
    expect(p.onView).toHaveBeenCalledWith("sync");
    expect(screen.getByText("Console").nextSibling).toHaveTextContent("1.13.99");
    expect(screen.getByText("zub-server").nextSibling).toHaveTextContent("2.4.0");
    expect(screen.queryByText(/Console 可更新至/)).toBeNull();
  });

  it("counts projects and shows the selected one under its entry", () => {
    const project = { Root: "/p", Name: "p-name", Label: "" };
    const p = renderSidebar({ projectCount: 3, project, view: "project" });
    expect(nav().getByRole("button", { name: /^项目\s*3$/ })).toBeInTheDocument();
    const sub = nav().getByRole("button", { name: "p-name" });
    expect(sub).toHaveAttribute("aria-current", "page");
    expect(sub).toHaveAttribute("title", "p-name");
    fireEvent.click(sub);
    expect(p.onProject).toHaveBeenCalledWith(project);
  });

  it("during onboarding shows the hint instead of navigation and holds the update button", () => {
    const p = renderSidebar({ onboarding: true, updateVersion: "1.14.0", ping: null });
    expect(nav().getByText("这台设备还没初始化，先完成右侧三步，控制台导航随后开放。")).toBeInTheDocument();
    expect(nav().queryAllByRole("button")).toHaveLength(0);
    const update = screen.getByRole("button", { name: /Console 可更新至 1\.14\.0/ });
    expect(update).toBeDisabled();
    expect(update).toHaveAttribute("title", "到设置页查看 Console 更新");
    expect(screen.getByText("zub-server").nextSibling).toHaveTextContent("—");
    fireEvent.click(screen.getByRole("button", { name: "断开连接" }));
    expect(p.onDisconnect).toHaveBeenCalledOnce();
  });

  it("while a session action runs every button waits", () => {
    renderSidebar({ busy: true, updateVersion: "1.14.0", project: { Root: "/p", Name: "p" } });
    for (const b of screen.getAllByRole("button")) expect(b).toBeDisabled();
  });
});
