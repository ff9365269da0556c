// The settings panel: the frame of sections with the bodies the areas contribute. A section whose
// area is not here has no body and is not listed.
import { lazy, Suspense, useEffect, useMemo, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { StandingPolicyEditor } from '../approvals/StandingPolicyEditor';
import { AccountsSection } from '../profiles/AccountsSection';
import { ApiAccessSection } from '../auth/ApiAccessSection';
import { confirm as askConfirm } from '../bridge/dialog';
import { invoke, isDesktop, listen } from '../bridge/invoke';
import { openUrl } from '../bridge/opener';
import { renderQrImage } from '../api/qr';
import { reportError } from '../support/report';
import { RemoteAccessSection } from '../remote/RemoteAccessSection';
import { McpServersSection } from '../mcp/McpServersSection';
import { ToolsetsSection } from '../mcp/ToolsetsSection';
import { kAddFromVaultEvent } from '../profiles/ProfileSwitcher';
import { resetAllSettings, SettingsFrame, type SettingsSectionId } from '../settings/SettingsFrame';
import { EditorSection, GeneralSection, WindowSection, type GeneralSectionDeps, type WindowSectionDeps } from '../settings/PlainSections';
import { AppearanceSection } from '../settings/AppearanceSection';
import { createKeyValidators, ProvidersSection, type ProvidersSectionDeps } from '../settings/ProvidersSection';
import { fetch as shellFetch } from '../bridge/http';
import { ShortcutsSection } from '../settings/ShortcutsSection';
import { globalActionUnavailable } from './shellOperations';
import { MessagingSection } from '../settings/MessagingSection';
import { WorktreeHousekeepingBlock } from '../settings/WorktreeHousekeepingBlock';
import { SearchIndexingSection } from '../settings/SearchIndexingSection';
import type { ShellServices } from './services';
import { useServices } from './useServices';
import { PasswordsSection } from '../vault/PasswordsSection';
import { createEmployeeList } from '../employees/employeeList';
import { ManagedSecretsBlock, PublisherCredentialsBlock } from '../employees/EmployeeSecretsBlocks';
import { createVaultApi } from '../vault/vaultApi';
import type { EmployeesArea } from '../employees/area';
import type { PublisherCatalog } from '../mcp/catalog';
import type { EmployeeBlocks } from '../vault/PasswordsSection';
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { WalletSection } from '../wallet/WalletSection';
import { CloudSyncSection } from '../sync/CloudSyncSection';
import { createConversationErasure, type ConversationErasure } from '../sync/conversationErasure';
import type { HistorySync } from '../sync/historySync';
import type { ChatArea } from '../chat/area';

const LocalRecordingsSection = lazy(() => import('../recording/LocalRecordingsSection'));
const EmployeeConnectors = lazy(() => import('../employees/EmployeeConnectors').then((module) => ({ default: module.EmployeeConnectors })));
import { AgentSettingsBlocks, LmStudioSettingsBlock, PluginSettingsBlock } from '../agents/settings/AgentSettingsPanels';

interface SectionDeps {
  window: WindowSectionDeps;
  general: GeneralSectionDeps;
  providers: Omit<ProvidersSectionDeps, 'lmStudio'> | null;
}

function sectionDeps(services: ShellServices): SectionDeps {
  const { chat, auth, settings } = services;
  const loadCatalog = chat !== undefined ? () => chat.tavroModels.load() : () => Promise.reject(new Error('The model catalog is not available here.'));
  return {
    providers:
      chat === undefined
        ? null
        : {
            providers: chat.providers,
            validators: createKeyValidators((input, init) => shellFetch(input, init)),
            policy: () => auth.get().privateChatPolicy,
            confirm: (text) => askConfirm(text),
          },
    window: {
      settings,
      loadCatalog,
      policy: () => auth.get().privateChatPolicy,
      chooseDefaultModel: (id) => {
        if (chat === undefined) return;
        void chat.providers.setActiveModel(id);
        void chat.chat.setModel(id).catch((error: unknown) => console.warn('Failed to update conversation model', error));
      },
    },
    general: {
      settings,
      buildVersion: async () => {
        const info = await invoke<{ app_version?: unknown } | null>('get_build_info');
        return typeof info?.app_version === 'string' ? info.app_version : null;
      },
      signedIn: () => auth.get().isAuthenticated,
      signOut: () => void auth.signOutActiveProfile().then(() => services.shell.getState().closePanel()),
    },
  };
}

// Typed connector values go to the employee's own vault through this one command.
const saveEmployeeCredential = (request: { deploymentId: string; title: string; serviceName: string; fields: Array<{ name: string; value: string }> }) =>
  createVaultApi(invoke).saveEmployeeCredential(request);

// The Passwords section's employee blocks; the publisher list is the MCP catalog's.
// One erasure client per chat area, so a run in flight is shared across renders of the section.
const gErasures = new WeakMap<ChatArea, ConversationErasure>();
function conversationErasureOf(chat: ChatArea, sync: HistorySync): ConversationErasure {
  let erasure = gErasures.get(chat);
  if (erasure === undefined) {
    erasure = createConversationErasure({
      confirm: (text, options) => askConfirm(text, options),
      clearAllHistory: async () => {
        await chat.conversations.clearAllHistory();
        await chat.threadList.refresh();
      },
      stopSyncForErasure: () => sync.stopSyncForErasure(),
      eraseAllConversationData: () => chat.commands.eraseAllConversationData(),
      conversationIds: () => chat.conversations.conversations().map((conversation) => conversation.id),
      forgetConversations: async (ids) => {
        await chat.privacy.forget(ids);
        for (const id of ids) chat.conversations.dropFromCache(id);
        await chat.threadList.refresh();
      },
    });
    gErasures.set(chat, erasure);
  }
  return erasure;
}

function employeeBlocksOf(area: EmployeesArea, catalog: PublisherCatalog | undefined): EmployeeBlocks {
  const loadPublishers = () => (catalog === undefined ? Promise.resolve([]) : catalog.list());
  return (vaultsUnlocked) => ({
    deployment: <ManagedSecretsBlock area={area} vaultsUnlocked={vaultsUnlocked} />,
    publishers: <PublisherCredentialsBlock area={area} loadPublishers={loadPublishers} />,
  });
}

export function SettingsPanel() {
  const services = useServices();
  const { profiles, shell, areas, approvals, mcp, agents, account } = services;
  const activeProfileId = useStore(profiles.store.store, (state) => state.activeProfileId);
  const policy = useStore(services.auth.store, (state) => state.privateChatPolicy);
  const signedIn = useStore(services.auth.store, (state) => state.isAuthenticated);
  const deps = useMemo(() => sectionDeps(services), [services]);
  useEffect(() => {
    if (mcp !== undefined) void mcp.start();
  }, [mcp]);

  const listIdentityAudit = profiles.service.listIdentityAudit;
  const loadCatalog = deps.window.loadCatalog;
  const bodies: Partial<Record<SettingsSectionId, ReactNode>> = {
    accounts: (
      <AccountsSection
        store={profiles.store}
        onAddAccount={() => shell.getState().openAccount(areas.isSignedIn())}
        {...(areas.vaultImport === undefined ? {} : { onAddFromVault: () => window.dispatchEvent(new CustomEvent(kAddFromVaultEvent)) })}
        listIdentityAudit={() =>
          listIdentityAudit === undefined ? Promise.reject(new Error('Identity activity is not available here.')) : listIdentityAudit(null)
        }
      />
    ),
    chat: <WindowSection deps={deps.window} />,
    editor: <EditorSection settings={services.settings} loadCatalog={loadCatalog} />,
    appearance: <AppearanceSection store={services.appearance} />,
    shortcuts: <ShortcutsSection store={services.keybindings} unavailableReason={globalActionUnavailable} />,
    general: <GeneralSection deps={deps.general} />,
    'api-access': (
      <ApiAccessSection
        keys={account.keys}
        signedIn={signedIn}
        profileId={activeProfileId}
        {...(account.reconnectGateway === undefined ? {} : { reconnectMcp: account.reconnectGateway })}
      />
    ),
  };
  if (approvals !== undefined || agents !== undefined)
    bodies.agent = (
      <>
        <h3>Agent</h3>
        <AgentSettingsBlocks services={services} />
        {services.housekeeping !== undefined && agents !== undefined && (policy as { disable_local_agents?: boolean } | null | undefined)?.disable_local_agents !== true ? (
          <WorktreeHousekeepingBlock housekeeping={services.housekeeping} settings={services.settings.store} />
        ) : null}
        {approvals !== undefined ? <StandingPolicyEditor invoke={approvals.invoke} profileId={activeProfileId} /> : null}
      </>
    );
  // The bots run inside the desktop process; a browser page has no backend to run them.
  if (services.memoryInterceptor !== undefined) {
    const commands = services.memoryInterceptor;
    bodies.indexing = (
      <SearchIndexingSection
        deps={{
          settings: services.settings,
          commands,
          profileId: () => profiles.store.get().activeProfileId,
          signedIn: () => services.auth.get().isAuthenticated,
        }}
      />
    );
  }
  if (isDesktop()) bodies.messaging = <MessagingSection invoke={invoke} profileId={activeProfileId} />;
  if (isDesktop())
    bodies.keys = (
      <PasswordsSection
        invoke={invoke}
        listen={listen}
        bindings={{
          profileId: () => profiles.store.requireActiveProfileId(),
          skills: () => services.skills?.skills.store.getState().installed ?? [],
          employees: createEmployeeList(apiFetch, kVendorApiBase),
        }}
        {...(services.employees === undefined ? {} : { employeeBlocks: employeeBlocksOf(services.employees, mcp?.catalog) })}
      />
    );
  // The phone bridge runs beside the desktop process; a browser page has none.
  if (isDesktop())
    bodies.remote = (
      <RemoteAccessSection
        key={activeProfileId ?? ''}
        deps={{
          invoke: (command, args) => invoke(command, args),
          listen: (event, callback) => listen(event, callback),
          activeProfileId,
          profiles: profiles.store.get().profiles,
          report: (kind, message) => reportError(kind, message),
          renderQr: (payload) => renderQrImage(payload, 280),
          openUrl: (url) => void openUrl(url).catch((error: unknown) => console.warn('[DadodRemoteSettings] Opening the link failed:', error)),
        }}
      />
    );
  if (services.historySync !== undefined)
    bodies.sync = (
      <CloudSyncSection
        deps={{
          settings: services.settings,
          sync: services.historySync,
          profileId: activeProfileId,
          ...(services.chat !== undefined ? { erasure: conversationErasureOf(services.chat, services.historySync) } : {}),
        }}
      />
    );
  if (agents !== undefined) bodies.plugins = <PluginSettingsBlock services={services} />;
  if (services.chat !== undefined)
    bodies.providers = (
      <ProvidersSection
        deps={{ ...deps.providers!, lmStudio: agents !== undefined ? <LmStudioSettingsBlock services={services} /> : undefined }}
      />
    );
  // No crypto wallet kit is wired, so none is ever connected.
  bodies.recordings = (
    <Suspense fallback={null}>
      <LocalRecordingsSection invoke={isDesktop() ? (command, args) => invoke(command, args) : null} />
    </Suspense>
  );
  if (services.wallet !== undefined) bodies.wallet = <WalletSection wallet={services.wallet} settings={services.settings} cryptoConnected={false} />;
  if (mcp !== undefined) {
    const confirm = (text: string) => askConfirm(text);
    bodies.connectors = (
      <>
        <h3>Connectors</h3>
        <McpServersSection
          settings={mcp.settings}
          confirm={confirm}
          connector={{ client: mcp.client, signedIn: () => services.auth.get().isAuthenticated }}
        />
        {services.employees !== undefined && isDesktop() ? (
          <Suspense fallback={null}>
            <EmployeeConnectors area={services.employees} storeCredential={saveEmployeeCredential} />
          </Suspense>
        ) : null}
      </>
    );
    bodies.toolsets = <ToolsetsSection toolsets={mcp.toolsets} catalog={mcp.catalog} confirm={confirm} />;
  }

  return (
    <SettingsFrame
      bodies={bodies}
      policy={policy}
      resetAll={() =>
        resetAllSettings({ settings: services.settings, appearance: services.appearance.getState(), keybindings: services.keybindings.getState() })
      }
    />
  );
}
