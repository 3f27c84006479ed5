// One small function per native command, the event subscriptions, and the
// helpers that turn InvokeResult answers into values or errors. Nothing else in
// the page talks to the native side.
import { transport } from "./transport";
import { toConsoleUpdateView, type ConsoleUpdateView } from "./update";
import type {
  ActiveOperation,
  AuthResult,
  ConnectTargetRequest,
  InvokeResult,
  OperationEvent,
  PingInfo,
  ProvisionRequest,
  SavedConnection,
  WorkspaceOperationRequest,
} from "./types";

type Payload = Record<string, unknown> | null | undefined;

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

function payloadJson(payload: Payload): string {
  return JSON.stringify(payload ?? {});
}

// A non-empty `error` becomes a thrown Error; otherwise the server's JSON
// result, or an empty object when it sent none.
export function unwrapInvoke<T = unknown>(answer: InvokeResult | null | undefined): T {
  const error = answer?.error ?? "";
  if (error) throw new Error(error);
  const text = answer?.result_json ?? "";
  return (text ? JSON.parse(text) : {}) as T;
}

export const listConnections = () => call<SavedConnection[]>("list_connections");

export const checkConsoleUpdate = async (force = false): Promise<ConsoleUpdateView> =>
  toConsoleUpdateView(await call("check_console_update", { force }));

export const installConsoleUpdate = async (): Promise<ConsoleUpdateView> =>
  toConsoleUpdateView(await call("install_console_update"));

export const setConsoleUpdateChannel = (channel: string) => call<unknown>("set_console_update_channel", { channel });

export const discoverConnections = () => call<SavedConnection[]>("discover_connections");

// Without a password the key is left out, which keeps or removes the stored one
// as the connection's password_saved says.
export const saveConnection = (conn: SavedConnection, password?: string | null) =>
  call<SavedConnection>("save_connection", password == null ? { conn } : { conn, password });

export const deleteConnection = (id: string) => call<null>("delete_connection", { id });

export const loadSavedPassword = (id: string) => call<string | null>("load_saved_password", { id });

export const probeRemoteHost = async <T = unknown>(sshTarget: string): Promise<T> =>
  unwrapInvoke<T>(await call<InvokeResult>("probe_remote_host", { sshTarget }));

export const provisionRemoteHost = async <T = unknown>(req: ProvisionRequest): Promise<T> =>
  unwrapInvoke<T>(
    await call<InvokeResult>("provision_remote_host", {
      alias: req.alias,
      sshTarget: req.sshTarget,
      confirm: req.confirm,
      actionKey: req.actionKey,
    }),
  );

export const connectTarget = (t: ConnectTargetRequest) =>
  call<PingInfo>("connect_target", {
    kind: t.kind,
    host: t.host,
    port: t.port,
    sshHost: t.ssh_host,
    sshUser: t.ssh_user,
    tls: t.tls,
    tlsServerName: t.tls_server_name,
  });

export const disconnect = () => call<null>("disconnect");

export const stopService = () => call<null>("stop_service");

export const authenticate = (
  email: string,
  password: string,
  totp: string,
  rememberDevice: boolean,
  retainPassword: boolean,
) => call<AuthResult>("authenticate", { email, password, totp, rememberDevice, retainPassword });

export const getActiveOperation = (projectRoot: string) =>
  call<ActiveOperation>("get_active_operation", { projectRoot });

export const watchOperation = (projectRoot: string, operationId: string, actionKey = "", operation = "") =>
  call<InvokeResult>("watch_operation", { projectRoot, operationId, actionKey, operation });

export const invokeMethod = (
  method: string,
  projectRoot: string,
  workspacePlane: string,
  payload: Payload = {},
  actionKey = "",
) =>
  call<InvokeResult>("invoke_method", {
    method,
    projectRoot,
    workspacePlane,
    payloadJson: payloadJson(payload),
    actionKey,
  });

export const runOperation = (
  operation: string,
  projectRoot: string,
  workspacePlane: string,
  payload: Payload = {},
  actionKey = "",
) =>
  call<InvokeResult>("run_operation", {
    operation,
    projectRoot,
    workspacePlane,
    payloadJson: payloadJson(payload),
    actionKey,
  });

export const takeOpenIntent = () => call<string | null>("take_open_intent");

export async function callMethod<T = unknown>(
  method: string,
  projectRoot = "",
  plane = "local",
  payload: Payload = {},
  actionKey = "",
): Promise<T> {
  return unwrapInvoke<T>(await invokeMethod(method, projectRoot, plane, payload, actionKey));
}

export async function callOperation<T = unknown>(
  operation: string,
  projectRoot = "",
  plane = "local",
  payload: Payload = {},
  actionKey = "",
): Promise<T> {
  return unwrapInvoke<T>(await runOperation(operation, projectRoot, plane, payload, actionKey));
}

// Attaches to the workspace's running operation when it is the one asked for
// (or unnamed), refuses when another one runs there, and starts it otherwise.
export async function runWorkspaceOperation<T = unknown>(req: WorkspaceOperationRequest): Promise<T> {
  const root = req.projectRoot ?? "";
  const active = await getActiveOperation(root);
  let answer: InvokeResult;
  if (active?.active && active.operationId) {
    const running = active.operation ?? "";
    if (running && running !== req.operation) {
      throw new Error(`该工作区正在执行 ${running}，不能同时启动 ${req.operation}`);
    }
    answer = await watchOperation(root, active.operationId, req.actionKey, req.operation);
  } else {
    answer = await runOperation(req.operation, root, req.workspacePlane ?? "local", req.payload, req.actionKey);
  }
  return unwrapInvoke<T>(answer);
}

function subscribe(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return Promise.resolve().then(() => transport().listen(event, handler));
}

export function onOperationEvent(cb: (event: OperationEvent) => void): Promise<() => void> {
  return subscribe("operation-event", (p) => cb((p ?? {}) as OperationEvent));
}

export function onOpenIntent(cb: () => void): Promise<() => void> {
  return subscribe("open-intent", () => cb());
}
