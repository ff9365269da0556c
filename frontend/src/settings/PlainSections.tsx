// The Window, Editor and General sections: plain values of the settings document, each change
// saved at once.
import { useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { detectPlatform, makeChord, shortcutHint } from '../keybindings/chord';
import { policyOf, publicTavroModelsAllowed } from '../providers/policy';
import { ModelPicker, type LoadCatalog } from './ModelPicker';
import type { AppSettings, SettingsStore } from './settingsStore';

type NumberKey = {
  [K in keyof AppSettings]: AppSettings[K] extends number ? K : never;
}[keyof AppSettings];
type BooleanKey = {
  [K in keyof AppSettings]: AppSettings[K] extends boolean ? K : never;
}[keyof AppSettings];

export function Row({ label, help, children }: { label: string; help: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <span className="settings-row-label">{label}</span>
        <span className="settings-help">{help}</span>
      </div>
      {children}
    </div>
  );
}

// A keystroke that parses as a decimal number is stored as typed, bounds or not; one that does
// not changes nothing stored.
export function parseTypedNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const number = Number(text);
  return Number.isFinite(number) ? number : null;
}

export function NumberRow(props: {
  settings: SettingsStore;
  field: NumberKey;
  label: string;
  help: string;
  min: number;
  max?: number;
  step?: number;
  ariaLabel?: string;
}) {
  const { settings, field } = props;
  const stored = useStore(settings.store, (state) => state.app[field]);
  const [text, setText] = useState(String(stored));
  useEffect(() => {
    if (parseTypedNumber(text) !== stored) setText(String(stored));
    // Only a change from elsewhere (a reset) replaces what is typed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored]);
  return (
    <Row label={props.label} help={props.help}>
      <input
        type="number"
        aria-label={props.ariaLabel ?? props.label}
        data-setting={field}
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          const number = parseTypedNumber(event.target.value);
          if (number !== null) void settings.set(field, number);
        }}
      />
    </Row>
  );
}

export function CheckRow(props: { settings: SettingsStore; field: BooleanKey; label: string; help: string }) {
  const { settings, field } = props;
  const checked = useStore(settings.store, (state) => state.app[field]);
  return (
    <Row label={props.label} help={props.help}>
      <input
        type="checkbox"
        aria-label={props.label}
        data-setting={field}
        checked={checked === true}
        onChange={(event) => void settings.set(field, event.target.checked)}
      />
    </Row>
  );
}

export interface WindowSectionDeps {
  settings: SettingsStore;
  loadCatalog: LoadCatalog;
  // The account's private-chat policy, as the sign-in state holds it.
  policy: () => unknown;
  // Also the provider store's active model and the chat's current model.
  chooseDefaultModel: (id: string) => void;
}

export const kRoutingOptions = [
  { value: 'fastest', label: 'Fastest' },
  { value: 'cheapest', label: 'Cheapest' },
] as const;

export function WindowSection({ deps }: { deps: WindowSectionDeps }) {
  const { settings } = deps;
  const app = useStore(settings.store, (state) => state.app);
  const policy = policyOf(deps.policy());
  const publicChat = publicTavroModelsAllowed(policy);
  return (
    <section>
      <h3>Window Settings</h3>
      <p className="settings-help">Configure AI chat behavior and conversation history.</p>
      <Row
        label="Default Model"
        help={publicChat ? 'AI model for chat conversations' : 'Unavailable because public Tavro chat is disabled by policy'}
      >
        {publicChat && policy?.hide_model_picker !== true ? (
          <ModelPicker
            value={app.chatDefaultModel}
            placeholder="Select a model"
            loadCatalog={deps.loadCatalog}
            onChange={(id) => {
              void settings.set('chatDefaultModel', id);
              deps.chooseDefaultModel(id);
            }}
          />
        ) : (
          <span className="settings-help">Organization-managed chat configuration</span>
        )}
      </Row>
      <Row
        label="Default Routing"
        help="How Tavro Models picks a provider for new threads. Each thread can override this from the composer."
      >
        <select
          aria-label="Default Routing"
          value={app.chatRoutingPreference === 'cheapest' ? 'cheapest' : 'fastest'}
          onChange={(event) => void settings.set('chatRoutingPreference', event.target.value === 'cheapest' ? 'cheapest' : 'fastest')}
        >
          {kRoutingOptions.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
      </Row>
      <NumberRow
        settings={settings}
        field="chatMaxHistoryMessages"
        label="History Limit"
        help="Maximum messages to keep in conversation context"
        min={10}
        max={200}
        step={10}
      />
      <NumberRow
        settings={settings}
        field="chatMaxToolIterations"
        label="Max Tool Iterations"
        help="How many times the AI can use tools per message. Higher values allow more complex tasks but use more credits. Set to 0 for unlimited (use with caution)."
        min={0}
        max={50}
        step={5}
      />
      <CheckRow settings={settings} field="chatEnterToSend" label="Enter to Send" help={`Press Enter to send messages (${shortcutHint([makeChord('Enter', { shift: true })], detectPlatform())} for new line)`} />
      <h4>Auto-Compact</h4>
      <p className="settings-help">Automatically summarize older messages when approaching context limits.</p>
      <CheckRow
        settings={settings}
        field="autoCompactEnabled"
        label="Enable Auto-Compact"
        help="Automatically summarize older messages to manage context"
      />
      {app.autoCompactEnabled === true ? (
        <>
          <NumberRow
            settings={settings}
            field="autoCompactThreshold"
            label="Compact Threshold"
            help="Trigger compaction when context usage reaches this % of limit"
            min={50}
            max={95}
            step={5}
            ariaLabel="Compact threshold percentage"
          />
          <NumberRow
            settings={settings}
            field="autoCompactPreserveMessages"
            label="Preserve Messages"
            help="Number of recent messages to keep (not compacted)"
            min={2}
            max={50}
            ariaLabel="Number of messages to preserve"
          />
        </>
      ) : null}
    </section>
  );
}

export function EditorSection({ settings, loadCatalog }: { settings: SettingsStore; loadCatalog: LoadCatalog }) {
  const completionModel = useStore(settings.store, (state) => state.app.completionModelId);
  return (
    <section>
      <h3>Editor Settings</h3>
      <p className="settings-help">Customize your code editing experience.</p>
      <NumberRow settings={settings} field="editorFontSize" label="Font Size" help="Size of text in the editor (px)" min={10} max={32} />
      <NumberRow settings={settings} field="editorTabSize" label="Tab Size" help="Number of spaces per tab" min={1} max={8} />
      <CheckRow settings={settings} field="editorWordWrap" label="Word Wrap" help="Wrap long lines instead of scrolling" />
      <h4>Code Completion</h4>
      <CheckRow settings={settings} field="completionEnabled" label="Enable AI Completions" help="Show AI-powered code suggestions while typing" />
      <NumberRow
        settings={settings}
        field="completionDelay"
        label="Completion Delay"
        help="Milliseconds to wait before showing suggestions"
        min={100}
        max={2000}
        step={100}
      />
      <Row label="Completion Model" help="AI model for code completions">
        <ModelPicker
          value={completionModel}
          placeholder="Select a model"
          loadCatalog={loadCatalog}
          onChange={(id) => void settings.set('completionModelId', id)}
        />
      </Row>
      <NumberRow
        settings={settings}
        field="completionMaxSuggestionLines"
        label="Max Suggestion Lines"
        help="Maximum lines in code completion suggestions"
        min={1}
        max={20}
      />
    </section>
  );
}

export interface GeneralSectionDeps {
  settings: SettingsStore;
  // The running build's version; rejects or answers null when it cannot be read.
  buildVersion: () => Promise<string | null>;
  signedIn: () => boolean;
  signOut: () => void;
}

export function GeneralSection({ deps }: { deps: GeneralSectionDeps }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    deps.buildVersion().then(
      (value) => live && setVersion(value),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deps]);
  return (
    <section>
      <h3>General Settings</h3>
      <p className="settings-help">Configure application behavior and privacy options.</p>
      {version !== null ? (
        <Row label="Version" help="The Tavro build currently running — include this when reporting an issue">
          <code data-testid="build-version">{version}</code>
        </Row>
      ) : null}
      <CheckRow
        settings={deps.settings}
        field="telemetryEnabled"
        label="Send automatic error reports"
        help="When something breaks, send a scrubbed report of the failure to Tavro so it can be fixed. Nothing is sent while this is off."
      />
      {deps.signedIn() ? (
        <Row label="Sign Out" help="Sign out of your Tavro account">
          <button type="button" onClick={deps.signOut}>
            Sign Out
          </button>
        </Row>
      ) : null}
    </section>
  );
}
