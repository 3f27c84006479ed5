import type { ReactNode } from "react";
import { Page, PageFill, PageHeader } from "../../components/layout/page";
import type { ConnectProbe, SavedConnection } from "../../ipc/types";
import type { UnreadableConnections } from "../../lib/connections";
import { ConnectionForm } from "./ConnectionForm";
import { DeviceListCard } from "./DeviceListCard";

export interface ConnectScreenProps {
  saved: SavedConnection[];
  // Set while the saved connections cannot be read; onReloadDevices reads them again.
  savedUnreadable: UnreadableConnections | null;
  onReloadDevices: () => void;
  draft: SavedConnection;
  setDraft: (draft: SavedConnection) => void;
  remoteProbe: ConnectProbe | null;
  provisionConfirm: string;
  setProvisionConfirm: (text: string) => void;
  onConnect: (connection: SavedConnection) => void;
  onSaveConnect: () => void;
  onProbeRemote: () => void;
  onProvisionRemote: () => void;
  onDelete: (id: string) => void;
  onResetDraft: () => void;
  updatePanel: ReactNode;
  busy: boolean;
}

// Picks, edits or adds a device. Holds nothing itself: the draft, its probe and
// every action belong to the root, so a half-edited draft survives a visit to
// another screen.
export function ConnectScreen(props: ConnectScreenProps) {
  const { saved, draft, setDraft, remoteProbe, busy, updatePanel } = props;
  return (
    <Page data-testid="screen-connect">
      <PageHeader
        title="选择设备"
        description="本机自动发现服务；远端只需填写 SSH 目标，Zub 会检测、置备并按需拉起服务。"
      />
      <PageFill>
        <div className="mx-auto flex w-full max-w-6xl flex-col gap-4">
          <div className="flex flex-col gap-4 lg:flex-row lg:items-start">
            <DeviceListCard
              saved={saved}
              unreadable={props.savedUnreadable}
              busy={busy}
              onConnect={props.onConnect}
              onEdit={setDraft}
              onDelete={props.onDelete}
              onReload={props.onReloadDevices}
            />
            <ConnectionForm
              draft={draft}
              setDraft={setDraft}
              probe={remoteProbe}
              provisionConfirm={props.provisionConfirm}
              setProvisionConfirm={props.setProvisionConfirm}
              onSaveConnect={props.onSaveConnect}
              onProbeRemote={props.onProbeRemote}
              onProvisionRemote={props.onProvisionRemote}
              onResetDraft={props.onResetDraft}
              busy={busy}
            />
          </div>
          <div className="mx-auto w-full max-w-4xl">{updatePanel}</div>
        </div>
      </PageFill>
    </Page>
  );
}
