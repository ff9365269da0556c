// The settings panel's body: the sections the areas contribute. "tavro:open-settings-section"
// names a section to bring into view (the switcher's "Manage accounts…" sends "accounts").
import { useEffect, useRef } from 'react';
import { StandingPolicyEditor } from '../approvals/StandingPolicyEditor';
import { AccountsSection } from '../profiles/AccountsSection';
import { McpSettingsSections } from '../mcp/McpSettingsSections';
import { useStore } from 'zustand';
import { kAddFromVaultEvent, kOpenSettingsSectionEvent } from '../profiles/ProfileSwitcher';
import { useServices } from './services';
import { AgentSettingsBlocks, LmStudioSettingsBlock, PluginSettingsBlock } from '../agents/settings/AgentSettingsPanels';

export function SettingsPanel() {
  const services = useServices();
  const { profiles, shell, areas, approvals, mcp } = services;
  const activeProfileId = useStore(profiles.store.store, (state) => state.activeProfileId);
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onSection = (event: Event) => {
      const name = (event as CustomEvent<unknown>).detail;
      if (typeof name !== 'string') return;
      const section = body.current?.querySelector<HTMLElement>(`[data-settings-section="${CSS.escape(name)}"]`);
      section?.scrollIntoView?.({ block: 'start' });
      section?.focus({ preventScroll: true });
    };
    window.addEventListener(kOpenSettingsSectionEvent, onSection);
    return () => window.removeEventListener(kOpenSettingsSectionEvent, onSection);
  }, []);

  const listIdentityAudit = profiles.service.listIdentityAudit;
  return (
    <div className="settings-sections" ref={body}>
      <div data-settings-section="accounts" tabIndex={-1}>
        <AccountsSection
          store={profiles.store}
          onAddAccount={() => shell.getState().openAccount(areas.isSignedIn())}
          {...(areas.vaultImport === undefined
            ? {}
            : { onAddFromVault: () => window.dispatchEvent(new CustomEvent(kAddFromVaultEvent)) })}
          listIdentityAudit={() =>
            listIdentityAudit === undefined
              ? Promise.reject(new Error('Identity activity is not available here.'))
              : listIdentityAudit(null)
          }
        />
      </div>
      {approvals !== undefined || services.agents !== undefined ? (
        // The settings screens will give "Agent" its full section; the policy editor ends it.
        <div data-settings-section="agent" tabIndex={-1}>
          <h2>Agent</h2>
          <AgentSettingsBlocks services={services} />
          {approvals !== undefined ? <StandingPolicyEditor invoke={approvals.invoke} profileId={activeProfileId} /> : null}
        </div>
      ) : null}
      <LmStudioSettingsBlock services={services} />
      <PluginSettingsBlock services={services} />
      {mcp !== undefined ? <McpSettingsSections mcp={mcp} /> : null}
    </div>
  );
}
