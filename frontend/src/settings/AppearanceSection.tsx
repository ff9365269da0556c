// The Appearance section: theme and density as radio groups, the three font sizes, and a preview
// drawn with the current values. Every change applies at once (the shell binds the store to the
// page's root) and is stored by the appearance store.
import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ThemeIcon } from './sectionIcons';
import { kChatFontSizes, kThreadListFontSizes, type AppearanceStore, type Density, type FontStep, type Theme } from '../appearance/appearanceStore';
import { Icon } from '../frame/icons';

const kThemeOptions: readonly { value: Theme; glyph: string }[] = [
  { value: 'dark', glyph: '🌙' },
  { value: 'light', glyph: '☀️' },
  { value: 'system', glyph: '💻' },
];
const kDensities: readonly Density[] = ['compact', 'comfortable', 'spacious'];
const kSteps: readonly FontStep[] = ['s', 'm', 'l', 'xl'];
const kChatPixels: Record<FontStep, number> = { s: 13, m: 15, l: 17, xl: 19 };
const kThreadListPixels: Record<FontStep, number> = { s: 12, m: 13, l: 15, xl: 17 };
const kTerminalMin = 11;
const kTerminalMax = 18;

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// The option a key moves to from `index` (−1 when none is checked), or null for other keys.
export function radioTarget(key: string, index: number, count: number): number | null {
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return index < 0 || index === count - 1 ? 0 : index + 1;
    case 'ArrowLeft':
    case 'ArrowUp':
      return index <= 0 ? count - 1 : index - 1;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

function RadioGroup<T extends string>(props: {
  label: string;
  name: string;
  options: readonly { value: T; text: string; icon?: ReactNode }[];
  value: T;
  onChange: (value: T) => void;
}) {
  const { options, value, onChange } = props;
  const group = useRef<HTMLDivElement>(null);
  const checked = options.findIndex((option) => option.value === value);
  const onKeyDown = (event: KeyboardEvent) => {
    const target = radioTarget(event.key, checked, options.length);
    if (target === null) return;
    event.preventDefault();
    onChange(options[target]!.value);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[target]?.focus();
  };
  return (
    <div role="radiogroup" aria-label={props.label} ref={group} onKeyDown={onKeyDown} className="settings-radio-group">
      {options.map((option, index) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={index === checked}
          tabIndex={index === checked ? 0 : -1}
          data-value={option.value}
          onClick={() => onChange(option.value)}
        >
          {option.icon}
          {option.text}
        </button>
      ))}
    </div>
  );
}

function Stepper(props: { label: string; help: string; shown: string; smaller: string; larger: string; canShrink: boolean; canGrow: boolean; shrink: () => void; grow: () => void }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <span className="settings-row-label">{props.label}</span>
        <span className="settings-help">{props.help}</span>
      </div>
      <div className="settings-stepper">
        <button type="button" aria-label={props.smaller} disabled={!props.canShrink} onClick={props.shrink}>
          <Icon name="minus" />
        </button>
        <span>{props.shown}</span>
        <button type="button" aria-label={props.larger} disabled={!props.canGrow} onClick={props.grow}>
          <Icon name="plus" />
        </button>
      </div>
    </div>
  );
}

export function AppearanceSection({ store }: { store: AppearanceStore }) {
  const appearance = useStore(store, (state) => state.appearance);
  const set = store.getState().set;
  const step = (field: 'chatFontSize' | 'threadListFontSize', by: number) => {
    const next = kSteps[kSteps.indexOf(appearance[field]) + by];
    if (next !== undefined) set(field, next);
  };
  const terminal = (by: number) => {
    const next = Math.min(kTerminalMax, Math.max(kTerminalMin, appearance.terminalFontSize + by));
    if (next !== appearance.terminalFontSize) set('terminalFontSize', next);
  };
  const chatIndex = kSteps.indexOf(appearance.chatFontSize);
  const listIndex = kSteps.indexOf(appearance.threadListFontSize);
  return (
    <section>
      <h3>Appearance</h3>
      <p className="settings-help">Customize how Tavro Desktop looks. Changes apply immediately.</p>
      <div className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-label">Theme</span>
          <span className="settings-help">Choose your preferred color scheme</span>
        </div>
        <RadioGroup
          label="Theme"
          name="theme"
          options={kThemeOptions.map((option) => ({
            value: option.value,
            text: capitalised(option.value),
            icon: (
              <span data-glyph={option.glyph}>
                <ThemeIcon theme={option.value} />
              </span>
            ),
          }))}
          value={appearance.theme}
          onChange={(theme) => set('theme', theme)}
        />
      </div>
      <div className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-label">Density</span>
          <span className="settings-help">How much breathing room rows get across the app</span>
        </div>
        <RadioGroup
          label="Density"
          name="density"
          options={kDensities.map((value) => ({ value, text: capitalised(value) }))}
          value={appearance.density}
          onChange={(density) => set('density', density)}
        />
      </div>
      <Stepper
        label="Chat font size"
        help="Reading size for messages in the conversation view"
        shown={`${kChatPixels[appearance.chatFontSize]} px`}
        smaller="Smaller chat font"
        larger="Larger chat font"
        canShrink={chatIndex > 0}
        canGrow={chatIndex < kSteps.length - 1}
        shrink={() => step('chatFontSize', -1)}
        grow={() => step('chatFontSize', 1)}
      />
      <Stepper
        label="Thread list font size"
        help="Size of titles and previews in the left thread sidebar"
        shown={`${kThreadListPixels[appearance.threadListFontSize]} px`}
        smaller="Smaller thread-list font"
        larger="Larger thread-list font"
        canShrink={listIndex > 0}
        canGrow={listIndex < kSteps.length - 1}
        shrink={() => step('threadListFontSize', -1)}
        grow={() => step('threadListFontSize', 1)}
      />
      <Stepper
        label="Terminal font size"
        help="Monospace cell size for terminal panes"
        shown={`${appearance.terminalFontSize} px`}
        smaller="Smaller terminal font"
        larger="Larger terminal font"
        canShrink={appearance.terminalFontSize > kTerminalMin}
        canGrow={appearance.terminalFontSize < kTerminalMax}
        shrink={() => terminal(-1)}
        grow={() => terminal(1)}
      />
      <h4>Preview</h4>
      <div className="appearance-preview">
        <div style={{ fontSize: kChatFontSizes[appearance.chatFontSize] }}>
          <strong>Conversation</strong>
          <p>This message uses the current chat size and density.</p>
          <p>Tool rows tighten and relax with the same setting.</p>
        </div>
        <div style={{ fontSize: kThreadListFontSizes[appearance.threadListFontSize] }}>
          <strong>Thread list</strong>
          <p>
            Plan tomorrow's launch <span className="settings-help">Today</span>
          </p>
          <p>
            Summarize client notes <span className="settings-help">9:41</span>
          </p>
        </div>
        <div>
          <strong>Terminal</strong>
          <pre style={{ fontSize: `${appearance.terminalFontSize}px`, lineHeight: 1.4, fontFamily: 'var(--font-mono, monospace)' }}>
            $ git status --short
          </pre>
        </div>
      </div>
    </section>
  );
}
