import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type SetStateAction } from "react";
import { useOperationObserver } from "../actions/observer";
import { useActionRegistry } from "../actions/provider";
import { ActionResources, type ActionRecord } from "../actions/registry";
import { ActionToasts } from "../components/actions/action-views";
import { Badge } from "../components/ui/badge";
import * as ipc from "../ipc/commands";
import type { ConnectProbe, PingInfo, SavedConnection } from "../ipc/types";
import { availableUpdateVersion, type ConsoleUpdateView } from "../ipc/update";
import { unreadableConnections, type UnreadableConnections } from "../lib/connections";
import { errorText } from "../lib/messages";
import { shortId } from "../lib/text";
import { ConsoleSidebar } from "../console/sidebar/ConsoleSidebar";
import { ConnectScreen } from "../screens/connect/ConnectScreen";
import { ConsoleUpdatePanel } from "../components/console-update/console-update-panel";
import { UnlockScreen } from "../screens/unlock/UnlockScreen";
import { GlobalAssetsView } from "../views/global/GlobalAssetsView";
import {
  breadcrumbsOf,
  localConnectionRecord,
  lockFailureToHandle,
  lockMark,
  navViewOf,
  newConnectionDraft,
  pickAutoConnect,
  projectLabel,
  pushPullHistory,
  readLastConnectionId,
  type ConsoleView,
  type DeviceSummary,
  type GlobalSettings,
  type ProjectEntry,
  type PullHistoryEntry,
  type Screen,
  type WorkspaceTarget,
} from "./model";
import { connectionsSpec, createSessionFlows } from "./session-flows";
import { OverridesView } from "../views/overrides/OverridesView";
import { ProvidesView } from "../views/provides/ProvidesView";
import { SettingsView } from "../views/settings/SettingsView";
import { WritebackView } from "../views/writeback/WritebackView";
import { BusyOverlay, TopBar } from "./top-bar";
import { DeleteView } from "../views/delete/DeleteView";
import { OnboardingView } from "../views/onboarding/OnboardingView";
import { OverviewView } from "../views/overview/OverviewView";
import { BindingView } from "../views/project/BindingView";
import { ProjectView } from "../views/project/ProjectView";
import { ProjectsView } from "../views/projects/ProjectsView";
import { SyncView } from "../views/sync/SyncView";

export function ConsoleApp() {
  const registry = useActionRegistry();
  const { store, state: registryState } = registry;

  const [screen, setScreen] = useState<Screen>("connect");
  const [view, setView] = useState<ConsoleView>("overview");
  const [devices, setDevicesState] = useState<SavedConnection[]>([]);
  // Why the saved connections could not be read, until a list is read again.
  const [devicesUnreadable, setDevicesUnreadable] = useState<UnreadableConnections | null>(null);
  // Every list the page shows comes from a read of the file that succeeded.
  const setDevices = useCallback((list: SetStateAction<SavedConnection[]>) => {
    setDevicesUnreadable(null);
    setDevicesState(list);
  }, []);
  const [draft, setDraftState] = useState<SavedConnection>(newConnectionDraft);
  const [probe, setProbe] = useState<ConnectProbe | null>(null);
  const [provisionConfirm, setProvisionConfirm] = useState("");
  const [current, setCurrent] = useState<SavedConnection | null>(null);
  const [ping, setPing] = useState<PingInfo | null>(null);
  const [deviceSummary, setDeviceSummary] = useState<DeviceSummary | null>(null);
  const [globalSettings, setGlobalSettings] = useState<GlobalSettings | null>(null);
  const [updateEnvelope, setUpdateEnvelope] = useState<ConsoleUpdateView | null>(null);
  const [updateError, setUpdateError] = useState("");
  const [updateFocus, setUpdateFocus] = useState(0);
  const [project, setProject] = useState<ProjectEntry | null>(null);
  const [syncTarget, setSyncTarget] = useState<WorkspaceTarget | null>(null);
  const [writebackTarget, setWritebackTarget] = useState<WorkspaceTarget | null>(null);
  const [pullHistory, setPullHistory] = useState<PullHistoryEntry[]>([]);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [rememberPassword, setRememberPassword] = useState(false);
  const [need2fa, setNeed2fa] = useState(false);
  // Counts connects (and reconnects after a restart): the saved-password unlock
  // runs at most once for each.
  const [sessionSeq, setSessionSeq] = useState(0);
  const [lockNotice, setLockNotice] = useState("");

  // Flows read the newest values at each step, not those of the render that
  // started them.
  const latest = useRef({ current, draft, probe, provisionConfirm, email, password, totp, rememberPassword });
  latest.current = { current, draft, probe, provisionConfirm, email, password, totp, rememberPassword };

  const [flows] = useState(() =>
    createSessionFlows(store, latest, {
      setScreen,
      setView,
      setDevices,
      setDraftState,
      setProbe,
      setProvisionConfirm,
      setCurrent,
      setPing,
      setDeviceSummary,
      setGlobalSettings,
      setProject,
      setPullHistory,
      setEmail,
      setPassword,
      setTotp,
      setRememberPassword,
      setNeed2fa,
      setSessionSeq,
    }),
  );

  // ---- console update handlers ----

  const checkUpdate = useCallback(async () => {
    const v = await ipc.checkConsoleUpdate(true);
    setUpdateEnvelope(v);
    setUpdateError("");
    return v;
  }, []);

  const installUpdate = useCallback(async () => {
    const v = await ipc.installConsoleUpdate();
    setUpdateEnvelope(v);
    return v;
  }, []);

  const changeChannel = useCallback(async (channel: string) => {
    try {
      await ipc.setConsoleUpdateChannel(channel);
      const v = await ipc.checkConsoleUpdate(true);
      setUpdateEnvelope(v);
      setUpdateError("");
    } catch (e) {
      setUpdateError(errorText(e));
      throw e;
    }
  }, []);

  // ---- start-up ----

  const deviceId = current?.id || "console";
  const roots = useMemo(() => ["", ...(deviceSummary?.Projects ?? []).map((p) => p.Root)], [deviceSummary]);
  useOperationObserver(deviceId, roots, screen === "console" && current !== null);

  const drainMarks = useRef({ running: false, wanted: false });
  const drain = useCallback(async (): Promise<void> => {
    const marks = drainMarks.current;
    if (marks.running) {
      marks.wanted = true;
      return;
    }
    marks.running = true;
    try {
      do {
        marks.wanted = false;
        for (;;) {
          const intent = await ipc.takeOpenIntent();
          if (intent == null || intent === "") break;
          if (intent !== "unlock-local") continue;
          // Saved connections that cannot be read still leave the built-in
          // local record to connect: the launch asked for the local server.
          let list: SavedConnection[] = [];
          try {
            list = await ipc.listConnections();
            setDevices(list);
          } catch (e) {
            setDevicesUnreadable(unreadableConnections(errorText(e)));
            list = [];
          }
          await flows.connect(list.find((c) => c.kind === "local") ?? localConnectionRecord(), true);
        }
      } while (marks.wanted);
    } catch {
      // A failing take ends this drain; the next event starts another.
    } finally {
      marks.running = false;
      if (marks.wanted) void drain();
    }
  }, [flows, setDevices]);

  // The device list: the stored list at once, then the one merged with the
  // local server's devices; at start-up a remembered device is connected.
  const loadDevices = useCallback(
    async (autoConnect: boolean) => {
      const spec = connectionsSpec("connections:list", "加载设备连接", "read");
      const outcome = await store.run(spec, async () => {
        const stored = await ipc.listConnections().catch((e: unknown) => {
          setDevicesUnreadable(unreadableConnections(errorText(e)));
          throw e;
        });
        setDevices(stored);
        const discovered = await ipc.discoverConnections();
        return { stored, discovered };
      });
      if (!outcome.ok) return;
      setDevices(outcome.value.discovered);
      if (!autoConnect) return;
      const pick = pickAutoConnect(outcome.value.stored, readLastConnectionId());
      if (pick) await flows.connect(pick, false);
    },
    [store, flows, setDevices],
  );

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    // Lets a test harness read how long the window took to show the page.
    performance.mark?.("zub:first-render");
    ipc.checkConsoleUpdate(false).then(
      (v) => {
        setUpdateEnvelope(v);
        setUpdateError("");
      },
      (e) => setUpdateError(errorText(e)),
    );
    void loadDevices(true);
    void drain();
  }, [loadDevices, drain]);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    ipc
      .onOpenIntent(() => void drain())
      .then(
        (unlisten) => (gone ? unlisten() : (stop = unlisten)),
        () => {},
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, [drain]);

  // ---- lock detection and the saved-password unlock ----

  const handledLocks = useRef(new Set<string>());
  useEffect(() => {
    if (!current) return;
    const r = lockFailureToHandle(registryState, current.id, handledLocks.current);
    if (!r) return;
    handledLocks.current.add(lockMark(r));
    setLockNotice(r.error ?? "");
    setNeed2fa(false);
    setTotp("");
    setScreen("unlock");
  }, [registryState, current]);

  // The lock text stays on the unlock screen until the device is signed in
  // again or connected anew.
  useEffect(() => {
    if (screen === "console") setLockNotice("");
  }, [screen]);
  useEffect(() => setLockNotice(""), [sessionSeq]);

  // The saved-password unlock runs at most once per connect: a lock failure
  // after a successful sign-in leaves the user on the unlock screen instead of
  // signing in again and again.
  const passwordReadFor = useRef(-1);
  useEffect(() => {
    if (screen !== "unlock" || !current?.password_saved || passwordReadFor.current === sessionSeq) return;
    passwordReadFor.current = sessionSeq;
    setRememberPassword(true);
    const id = current.id;
    void (async () => {
      const spec = connectionsSpec(`connections:password:${id}`, "正在读取已保存的主密码", "read");
      const outcome = await store.run(spec, () => ipc.loadSavedPassword(id), { quiet: true });
      if (outcome.ok && outcome.value) {
        setPassword(outcome.value);
        latest.current.password = outcome.value;
        await flows.unlock(outcome.value);
      }
    })();
  }, [screen, current, sessionSeq, store, flows]);

  // ---- derived values and layout ----

  const running = [...registryState.records.values()].filter((r) => r.status === "running");
  const sessionAction: ActionRecord | undefined = running.find((r) => r.kind === "session");
  const busy = sessionAction !== undefined;
  const connectionsBusy = running.some((r) => r.resources.includes(ActionResources.connections));
  const busyLabel =
    sessionAction?.label ?? running.find((r) => r.kind === "operation" || r.kind === "write")?.label ?? null;
  let latestOperation: ActionRecord | undefined;
  for (const r of registryState.records.values()) {
    if (r.kind !== "operation" || r.refused) continue;
    if (!latestOperation || (r.finishedAt ?? r.startedAt) > (latestOperation.finishedAt ?? latestOperation.startedAt)) {
      latestOperation = r;
    }
  }
  const consoleReady = screen === "console" && deviceSummary !== null && globalSettings !== null;
  const onboarding = consoleReady && deviceSummary?.Initialized === false;

  const updatePanel = (
    <ConsoleUpdatePanel
      status={updateEnvelope}
      error={updateError}
      onCheck={checkUpdate}
      onInstall={installUpdate}
      onChannelChange={changeChannel}
    />
  );

  const crumbs = breadcrumbsOf(screen, view, onboarding, current?.label, project, writebackTarget?.plane);

  let right: ReactNode = null;
  if (consoleReady && ping) {
    right = (
      <div className="flex items-center gap-2 text-[12px] text-faint" data-testid="topbar-slot">
        {deviceSummary?.RepoConnected ? <Badge tone="good">私仓已连接</Badge> : <Badge tone="warn">私仓未连接</Badge>}
        <span>{deviceSummary?.Platform ?? ""}</span>
        <span className="font-mono" title={ping.instance_id}>
          实例 {shortId(ping.instance_id)}
        </span>
      </div>
    );
  }

  const openProject = (p: ProjectEntry) => {
    setProject(p);
    setView("project");
  };
  const pullGlobal = () => flows.pull("Global", "", "global");
  const openTarget = (setter: (t: WorkspaceTarget) => void, target: WorkspaceTarget, next: ConsoleView) => {
    setter(target);
    setView(next);
  };
  const projectTarget = (p: ProjectEntry): WorkspaceTarget => ({
    key: p.Root,
    label: projectLabel(p),
    root: p.Root,
    plane: "local",
  });
  const bound = async (p: ProjectEntry) => {
    openProject(p);
    await flows.refresh();
  };
  const projects = deviceSummary?.Projects ?? [];

  let content: ReactNode = null;
  if (screen === "connect") {
    content = (
      <ConnectScreen
        saved={devices}
        savedUnreadable={devicesUnreadable}
        onReloadDevices={() => void loadDevices(false)}
        draft={draft}
        setDraft={flows.setDraft}
        remoteProbe={probe}
        provisionConfirm={provisionConfirm}
        setProvisionConfirm={setProvisionConfirm}
        onConnect={(c) => void flows.connect(c)}
        onSaveConnect={() => void flows.saveAndConnect()}
        onProbeRemote={() => void flows.probe()}
        onProvisionRemote={() => void flows.provision()}
        onDelete={(id) => void flows.deleteConnection(id)}
        onResetDraft={flows.resetDraft}
        updatePanel={updatePanel}
        busy={busy || connectionsBusy}
      />
    );
  } else if (screen === "unlock") {
    content = (
      <UnlockScreen
        deviceLabel={current?.label || "设备"}
        ping={ping}
        email={email}
        setEmail={setEmail}
        password={password}
        setPassword={setPassword}
        totp={totp}
        setTotp={setTotp}
        need2fa={need2fa}
        rememberPassword={rememberPassword}
        setRememberPassword={setRememberPassword}
        onUnlock={() => void flows.unlock()}
        onBack={() => void flows.disconnect()}
        busy={busy}
        updatePanel={updatePanel}
        lockNotice={lockNotice}
      />
    );
  } else if (consoleReady && onboarding) {
    content = (
      <OnboardingView
        deviceId={deviceId}
        globalSettings={globalSettings}
        setGlobalSettings={setGlobalSettings}
        onComplete={flows.refresh}
        onPull={async () => {
          await flows.refresh();
          await pullGlobal();
        }}
      />
    );
  } else if (consoleReady) {
    const built: Partial<Record<ConsoleView, ReactNode>> = {
      overview: (
        <OverviewView
          deviceId={deviceId}
          deviceSummary={deviceSummary}
          globalSettings={globalSettings}
          latestPull={pullHistory[0]}
          onRefresh={flows.refresh}
          onNavigate={setView}
          onOpenProject={openProject}
          onPullGlobal={pullGlobal}
        />
      ),
      projects: <ProjectsView deviceId={deviceId} projects={projects} onRefresh={flows.refresh} onOpen={openProject} />,
      project: project && (
        <ProjectView
          key={project.Root}
          deviceId={deviceId}
          project={project}
          onPull={() => flows.pull(projectLabel(project), project.Root, "local")}
          onSync={() => openTarget(setSyncTarget, projectTarget(project), "sync")}
          onBinding={() => setView("binding")}
          onOverrides={() => setView("overrides")}
          onProvides={() => setView("provides")}
          onWriteback={() => openTarget(setWritebackTarget, projectTarget(project), "writeback")}
          onBound={bound}
          onRemoved={async () => {
            setProject(null);
            setView("projects");
            await flows.refresh();
          }}
        />
      ),
      binding: project && (
        <BindingView
          key={project.Root}
          deviceId={deviceId}
          project={project}
          onBound={bound}
          onBack={() => setView("project")}
        />
      ),
      sync: (
        <SyncView
          deviceId={deviceId}
          projects={projects}
          events={latestOperation?.events ?? []}
          pullHistory={pullHistory}
          initialTarget={syncTarget}
          onPullResult={(title, result) => setPullHistory((h) => pushPullHistory(h, { title, result, at: Date.now() }))}
          onBack={
            syncTarget
              ? () => {
                  setView(syncTarget.plane === "global" ? "global" : "project");
                  setSyncTarget(null);
                }
              : undefined
          }
        />
      ),
      delete: <DeleteView deviceId={deviceId} projects={projects} />,
      global: (
        <GlobalAssetsView
          deviceId={deviceId}
          repoUrl={deviceSummary?.RepoURL}
          onPull={pullGlobal}
          onSync={() =>
            openTarget(setSyncTarget, { key: "global", label: "Global（本机）", root: "", plane: "global" }, "sync")
          }
          onWriteback={() =>
            openTarget(setWritebackTarget, { key: "global", label: "Global", root: "", plane: "global" }, "writeback")
          }
        />
      ),
      settings: (
        <SettingsView
          deviceId={deviceId}
          isLocal={current?.kind === "local"}
          globalSettings={globalSettings}
          setGlobalSettings={setGlobalSettings}
          deviceSummary={deviceSummary}
          ping={ping}
          updatePanel={
            <ConsoleUpdatePanel
              status={updateEnvelope}
              error={updateError}
              focusSignal={updateFocus}
              onCheck={checkUpdate}
              onInstall={installUpdate}
              onChannelChange={changeChannel}
            />
          }
          onSaved={flows.refresh}
          onRestart={flows.restartAndReconnect}
        />
      ),
      writeback: writebackTarget && (
        <WritebackView
          key={`${writebackTarget.plane}:${writebackTarget.root}`}
          deviceId={deviceId}
          target={writebackTarget}
          onBack={() => {
            setView(writebackTarget.plane === "global" ? "global" : "project");
            setWritebackTarget(null);
          }}
        />
      ),
      overrides: project && (
        <OverridesView
          key={project.Root}
          deviceId={deviceId}
          root={project.Root}
          label={projectLabel(project)}
          onBack={() => setView("project")}
        />
      ),
      provides: project && (
        <ProvidesView
          key={project.Root}
          deviceId={deviceId}
          root={project.Root}
          label={projectLabel(project)}
          onBack={() => setView("project")}
        />
      ),
    };
    content = built[view] ?? null;
  }

  const selectView = (v: ConsoleView) => {
    if (v !== "project") setProject(null);
    if (v === "sync") setSyncTarget(null);
    setWritebackTarget(null);
    setView(v);
  };

  return (
    <div className="flex h-full min-h-0" data-screen={screen}>
      <ActionToasts onRestart={current ? () => void flows.restartAndReconnect() : undefined} />
      {busy && <BusyOverlay label={sessionAction?.label} />}
      {screen === "console" && (
        <ConsoleSidebar
          saved={devices}
          current={current}
          ping={ping}
          consoleVersion={updateEnvelope?.currentVersion ?? ""}
          updateVersion={availableUpdateVersion(updateEnvelope)}
          view={navViewOf(view, writebackTarget?.plane)}
          projectCount={projects.length}
          project={project}
          onboarding={onboarding}
          busy={busy}
          onView={selectView}
          onProject={openProject}
          onConnect={(c) => void flows.connect(c)}
          onConsoleUpdate={() => {
            setProject(null);
            setSyncTarget(null);
            setWritebackTarget(null);
            setView("settings");
            setUpdateFocus((n) => n + 1);
          }}
          onDisconnect={() => void flows.disconnect()}
        />
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <TopBar crumbs={crumbs} busyLabel={busyLabel} right={right} />
        <main className="min-h-0 flex-1">{content}</main>
      </div>
    </div>
  );
}
