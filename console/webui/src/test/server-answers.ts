// Answers of a stand-in Zub server behind the fake bridge: one function per
// method or operation name, called with the decoded payload. A function that
// throws gives an answer whose `error` is the thrown message, as the server's
// failures reach the page.
import type { FakeTransport } from "./fake-transport";

export type ServerAnswer = (payload: Record<string, unknown>, args: Record<string, unknown>) => unknown;

export interface ServerCall {
  name: string;
  projectRoot: string;
  plane: string;
  payload: Record<string, unknown>;
  actionKey: string;
}

export class ServerAnswers {
  calls: ServerCall[] = [];
  active: Record<string, { operationId: string; operation: string }> = {};

  constructor(
    fake: FakeTransport,
    private answers: Record<string, ServerAnswer>,
  ) {
    const answer = (nameKey: string) => (args: Record<string, unknown>) => {
      const name = String(args[nameKey]);
      const payload = JSON.parse(String(args.payloadJson ?? "{}"));
      this.calls.push({
        name,
        projectRoot: String(args.projectRoot ?? ""),
        plane: String(args.workspacePlane ?? ""),
        payload,
        actionKey: String(args.actionKey ?? ""),
      });
      return this.reply(name, payload, args);
    };
    fake
      .on("invoke_method", answer("method"))
      .on("run_operation", answer("operation"))
      .on("get_active_operation", ({ projectRoot }) => {
        const a = this.active[String(projectRoot)];
        return a ? { active: true, ...a } : { active: false };
      })
      .on("watch_operation", (args) => {
        this.calls.push({
          name: `watch:${String(args.operation)}`,
          projectRoot: String(args.projectRoot),
          plane: "",
          payload: {},
          actionKey: String(args.actionKey),
        });
        return this.reply(String(args.operation), {}, args);
      });
  }

  set(name: string, answer: ServerAnswer): this {
    this.answers[name] = answer;
    return this;
  }

  named(name: string): ServerCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  private async reply(name: string, payload: Record<string, unknown>, args: Record<string, unknown>) {
    const answer = this.answers[name];
    if (!answer) return { error: `未知服务方法: "${name}"` };
    try {
      const value = await answer(payload, args);
      return { result_json: value === undefined ? "" : JSON.stringify(value), error: "" };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  }
}
