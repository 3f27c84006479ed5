// Records that the native commands answer with, as the page reads them.

export interface SavedConnection {
  id: string;
  label: string;
  kind: string;
  host: string;
  port: number;
  ssh_host: string;
  ssh_user: string;
  tls: boolean;
  tls_server_name: string;
  auth_email: string;
  password_saved: boolean;
}

// What probing an SSH target found (the keys the page reads).
export interface ConnectProbe {
  Reachable?: boolean;
  SSHError?: string;
  Blockers?: string[] | null;
  Warnings?: string[] | null;
  ListenReady?: boolean;
  ZubInstalled?: boolean;
  ZubVersion?: string;
  OS?: string;
  Arch?: string;
  Supported?: boolean;
  [key: string]: unknown;
}

export interface PingInfo {
  version: string;
  instance_id: string;
  unlocked: boolean;
}

export interface AuthResult {
  unlocked: boolean;
  need_2fa: boolean;
  control_token: string;
  expires_in_ms: number;
  error: string;
}

export interface InvokeResult {
  result_json?: string;
  error?: string;
}

export interface ActiveOperation {
  active: boolean;
  operationId?: string;
  operation?: string;
  timeUnixMs?: number;
  startedAtUnixMs?: number;
}

export interface OperationProgress {
  phase?: string;
  current: number;
  total: number;
}

export interface OperationEvent {
  actionKey?: string;
  projectRoot?: string;
  operation?: string;
  operationId?: string;
  level?: string;
  scope?: string;
  message?: string;
  timeUnixMs?: number;
  progress?: OperationProgress | null;
}

export type WorkspacePlane = "global" | "local";

export interface WorkspaceOperationRequest {
  operation: string;
  projectRoot?: string;
  workspacePlane?: WorkspacePlane;
  payload?: Record<string, unknown> | null;
  actionKey: string;
}

export interface ConnectTargetRequest {
  kind: string;
  host: string;
  port: number;
  ssh_host: string;
  ssh_user: string;
  tls: boolean;
  tls_server_name: string;
}

export interface ProvisionRequest {
  alias: string;
  sshTarget: string;
  confirm: string;
  actionKey: string;
}
