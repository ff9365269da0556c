// The settings panel's frame: the side column of sections, the selected section's body, and the
// reset of everything the user changed. The areas hand in their bodies; a section is listed only
// once its area has one, so no entry opens an empty page.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AlertDialog } from '../frame/components/Dialog';
import { SectionIcon } from './sectionIcons';
import { kSettingsSections, type SettingsSection, type SettingsSectionId } from './sections';
import { LeaveGuardContext, LeaveGuardDialog, setLeaveGuardText, settingsLeaveText } from './leaveGuard';
import './settings.css';

import { kOpenSettingsSectionEvent } from '../profiles/ProfileSwitcher';

export { kOpenSettingsSectionEvent };

export { kSettingsSections, type SettingsSection, type SettingsSectionId } from './sections';

export interface SectionPolicy {
  disable_external_model_providers?: boolean;
  disable_tavro_models?: boolean;
  disable_local_agents?: boolean;
}

// The sections the account's private-chat policy leaves, in table order, of those with a body.
export function visibleSections(policy: SectionPolicy | null | undefined, hasBody: (id: SettingsSectionId) => boolean): SettingsSection[] {
  const hideProviders = policy?.disable_external_model_providers === true || policy?.disable_tavro_models === true;
  const hideAgent = policy?.disable_local_agents === true;
  return kSettingsSections.filter(
    (section) => hasBody(section.id) && !(hideProviders && section.id === 'providers') && !(hideAgent && section.id === 'agent'),
  );
}

// Outlives the panel: it reopens on the last section shown.
let selectedSection: string = 'chat';
export const rememberedSection = () => selectedSection;
export function rememberSection(id: string) {
  selectedSection = id;
  pendingSection = null;
}

// A section asked for in the same turn as the panel's opening arrives before the panel exists;
// the panel takes it when it comes up, if that section is listed.
let framesMounted = 0;
let pendingSection: string | null = null;
if (typeof window !== 'undefined')
  window.addEventListener(kOpenSettingsSectionEvent, (event) => {
    const id = (event as CustomEvent<unknown>).detail;
    if (framesMounted === 0 && typeof id === 'string') pendingSection = id;
  });

export { LeaveGuardDialog, settingsLeaveText, useSettingsLeaveGuard } from './leaveGuard';

export interface SettingsFrameProps {
  bodies: Partial<Record<SettingsSectionId, ReactNode>>;
  // The account's private-chat policy, as the sign-in state holds it.
  policy: unknown;
  // The settings document, appearance and every shortcut override back to their defaults.
  resetAll: () => Promise<void> | void;
}

export function SettingsFrame({ bodies, policy, resetAll }: SettingsFrameProps) {
  const sections = visibleSections(typeof policy === 'object' && policy !== null ? (policy as SectionPolicy) : null, (id) => bodies[id] !== undefined && bodies[id] !== null);
  const [selected, setSelected] = useState(() => {
    const pending = pendingSection;
    pendingSection = null;
    if (pending !== null && sections.some((section) => section.id === pending)) rememberSection(pending);
    return rememberedSection();
  });
  useEffect(() => {
    framesMounted += 1;
    return () => {
      framesMounted -= 1;
    };
  }, []);
  const [confirming, setConfirming] = useState(false);
  const [guard, setGuardState] = useState<string | null>(null);
  const [leaving, setLeaving] = useState<string | null>(null);
  const setGuard = useCallback((text: string | null) => {
    setLeaveGuardText(text);
    setGuardState(text);
  }, []);
  useEffect(() => () => {
    setLeaveGuardText(null);
  }, []);
  const show = (id: string) => {
    rememberSection(id);
    setSelected(id);
  };
  const select = (id: string) => {
    if (id !== selected && settingsLeaveText() !== null) setLeaving(id);
    else show(id);
  };
  const ids = sections.map((section) => section.id).join(' ');

  useEffect(() => {
    if (sections.length > 0 && !sections.some((section) => section.id === selected)) select(sections[0]!.id);
    // The list changes only with `ids`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, selected]);

  useEffect(() => {
    const onSection = (event: Event) => {
      const id = (event as CustomEvent<unknown>).detail;
      if (typeof id === 'string' && ids.split(' ').includes(id)) select(id);
    };
    window.addEventListener(kOpenSettingsSectionEvent, onSection);
    return () => window.removeEventListener(kOpenSettingsSectionEvent, onSection);
    // `select` reads the guard through the module's variable, so the listener need not change with it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, selected]);

  // In the narrow fold the list is one row that scrolls sideways: the current section stays in it.
  const navList = useRef<HTMLUListElement>(null);
  useEffect(() => {
    navList.current?.querySelector<HTMLElement>('[aria-current="page"]')?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [selected]);

  const current = sections.find((section) => section.id === selected);
  return (
    <div className="settings-frame">
      <nav className="settings-nav" aria-label="Settings sections">
        <h2>Settings</h2>
        <ul ref={navList}>
          {sections.map((section) => (
            <li key={section.id}>
              <button
                type="button"
                className="settings-nav-item"
                aria-current={section.id === selected ? 'page' : undefined}
                data-section={section.id}
                data-testid={`settings-section-${section.id}`}
                onClick={() => select(section.id)}
              >
                <span className="settings-nav-icon" data-glyph={section.icon}>
                  <SectionIcon id={section.id} />
                </span>
                {section.label}
              </button>
            </li>
          ))}
        </ul>
        <button type="button" className="settings-reset-all" onClick={() => setConfirming(true)}>
          Reset All Settings
        </button>
      </nav>
      {/* The section scrolls alone, by wheel and, once focused, by keys; the nav stays put. */}
      <div className="settings-body" data-settings-section={current?.id} role="region" aria-label={`${current?.label ?? 'Settings'} section`} tabIndex={0}>
        <LeaveGuardContext.Provider value={setGuard}>{current !== undefined ? bodies[current.id] : null}</LeaveGuardContext.Provider>
      </div>
      {leaving !== null && guard !== null ? (
        <LeaveGuardDialog
          text={guard}
          onStay={() => setLeaving(null)}
          onLeave={() => {
            const id = leaving;
            setLeaving(null);
            show(id);
          }}
        />
      ) : null}
      {confirming ? (
        <AlertDialog title="Reset All Settings?" backdropCloses onClose={() => setConfirming(false)}>
          <p>This will restore all settings to their default values. This cannot be undone.</p>
          <div className="settings-dialog-actions">
            <button type="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="danger"
              onClick={() => {
                void Promise.resolve(resetAll()).finally(() => setConfirming(false));
              }}
            >
              Reset All
            </button>
          </div>
        </AlertDialog>
      ) : null}
    </div>
  );
}

// What "Reset All" runs, in order; the MCP list, toolsets, provider settings and keys stay.
export async function resetAllSettings(parts: {
  settings: { reset: () => Promise<void> };
  appearance: { reset: () => void };
  keybindings: { resetAll: () => Promise<void> };
}): Promise<void> {
  await parts.settings.reset();
  parts.appearance.reset();
  await parts.keybindings.resetAll();
}
