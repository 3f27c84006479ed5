// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UnlockScreen, type UnlockScreenProps } from "./UnlockScreen";

afterEach(cleanup);

function renderUnlock(over: Partial<UnlockScreenProps> = {}) {
  const props: UnlockScreenProps = {
    deviceLabel: "构建机",
    ping: { version: "2", instance_id: "instance-0042", unlocked: false },
    email: "me@example.com",
    setEmail: vi.fn(),
    password: "pw",
    setPassword: vi.fn(),
    totp: "",
    setTotp: vi.fn(),
    need2fa: false,
    rememberPassword: false,
    setRememberPassword: vi.fn(),
    onUnlock: vi.fn(),
    onBack: vi.fn(),
    busy: false,
    updatePanel: <div data-testid="update-panel" />,
    ...over,
  };
  const view = render(<UnlockScreen {...props} />);
  rerender = (next) => view.rerender(<UnlockScreen {...next} />);
  return props;
}

let rerender: (props: UnlockScreenProps) => void;

describe("UnlockScreen", () => {
  it("names the device and instance, focuses the e-mail and submits with Enter", () => {
    const p = renderUnlock();
    expect(screen.getByRole("heading")).toHaveTextContent("解锁 构建机");
    expect(screen.getByText(/^实例/)).toHaveTextContent(
      "实例 …e-0042 已锁定。 凭据只发送给这台 zub-server，保存在它的进程内存里。",
    );
    expect(screen.getByLabelText("Bitwarden 邮箱")).toHaveFocus();
    expect(screen.queryByLabelText(/两步验证码/)).toBeNull();
    fireEvent.submit(screen.getByLabelText("主密码"));
    expect(p.onUnlock).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    expect(p.onBack).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("checkbox", { name: "用系统凭据库保存这个连接的主密码" }));
    expect(p.setRememberPassword).toHaveBeenCalledWith(true);
    expect(screen.getByTestId("update-panel")).toBeInTheDocument();
  });

  it("without a ping the instance id is empty", () => {
    renderUnlock({ ping: null });
    expect(screen.getByText(/^实例/).textContent).toBe(
      "实例  已锁定。 凭据只发送给这台 zub-server，保存在它的进程内存里。",
    );
  });

  it("a one-time code field shows, focused, when the server asks for it", () => {
    const p = renderUnlock({ need2fa: true });
    const code = screen.getByLabelText(/两步验证码/);
    expect(code).toHaveFocus();
    expect(code).toHaveAttribute("inputmode", "numeric");
    fireEvent.change(code, { target: { value: "123456" } });
    expect(p.setTotp).toHaveBeenCalledWith("123456");
  });

  it("the code field takes the focus again after an unlock that still asks for the code", () => {
    const props = renderUnlock({ need2fa: true });
    const code = screen.getByLabelText(/两步验证码/);
    screen.getByLabelText("主密码").focus();
    rerender({ ...props, busy: true });
    expect(code).not.toHaveFocus();
    rerender({ ...props, busy: false });
    expect(code).toHaveFocus();
  });

  it("while an unlock runs both buttons wait and Enter does nothing", () => {
    const p = renderUnlock({ busy: true });
    expect(screen.getByRole("button", { name: "解锁中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "返回" })).toBeDisabled();
    fireEvent.submit(screen.getByLabelText("主密码"));
    expect(p.onUnlock).not.toHaveBeenCalled();
  });

  it("a lock that came back after a sign-in is shown as text", () => {
    renderUnlock({ lockNotice: "<b>会话已锁定</b>" });
    expect(screen.getByText("<b>会话已锁定</b>")).toBeInTheDocument();
  });
});
