// The live marks the chat and the agent thread draw alike: the working words, the thinking block,
// the "✻" line under a finished reply, and the Tail toggle of a tool group with the page-wide state
// that keeps it across redraws.
import { useState } from 'react';
import { Icon } from '../../frame/icons';

export const kWorkingWords = ['Thinking', 'Reasoning', 'Pondering', 'Analyzing', 'Considering', 'Processing', 'Reflecting', 'Evaluating', 'Working', 'Deliberating'];
export const kDurationVerbs: readonly string[] = [
  'Thought',
  'Thought',
  'Thought',
  'Reasoned',
  'Reasoned',
  'Pondered',
  'Pondered',
  'Analyzed',
  'Analyzed',
  'Considered',
  'Considered',
  'Processed',
  'Evaluated',
  'Reflected',
  'Deduced',
  'Inferred',
  'Cerebrated',
  'Cogitated',
  'Ruminated',
  'Deliberated',
  'Contemplated',
  'Meditated',
  'Mused',
  'Mulled',
  'Noodled',
  'Puzzled',
  'Speculated',
  'Theorized',
  'Brewed',
  'Brewed',
  'Worked',
  'Worked',
  'Crafted',
  'Crafted',
  'Built',
  'Cooked',
  'Simmered',
  'Forged',
  'Marinated',
  'Distilled',
  'Percolated',
  'Steeped',
  'Conjured',
  'Kindled',
  'Baked',
  'Fermented',
  'Incubated',
  'Cultivated',
  'Whittled',
  'Sculpted',
  'Woven',
  'Tempered',
  'Synthesized',
  'Composed',
  'Formulated',
  'Devised',
  'Assembled',
  'Shaped',
  'Molded',
  'Engineered',
  'Architected',
  'Computed',
  'Derived',
  'Calculated',
  'Generated',
  'Rendered',
  'Compiled',
  'Constructed',
  'Designed',
  'Mapped',
  'Charted',
  'Drafted',
  'Sketched',
  'Plotted',
  'Concocted',
  'Dreamed',
  'Imagined',
  'Envisioned',
  'Hatched',
  'Germinated',
  'Spun',
  'Channeled',
  'Tavroed',
  'Alchemized',
  'Transmuted',
  'Manifested',
  'Divined',
];
export const kWorkingWordMs = 3_000;

// A random word to start with, then the next one each period.
export const firstWorkingWord = (random: () => number = Math.random) => Math.floor(random() * kWorkingWords.length);
export const pickDurationVerb = (random: () => number = Math.random) => kDurationVerbs[Math.floor(random() * kDurationVerbs.length)]!;

// "{m}m {s}s" from a minute on, else "{s}s"; the duration is in milliseconds.
export function durationText(durationMs: number): string {
  const total = Math.round(durationMs / 1000);
  return total >= 60 ? `${Math.floor(total / 60)}m ${total % 60}s` : `${total}s`;
}

// Four decimals under a cent, two otherwise; nothing for no cost.
export function costText(cost: unknown): string {
  if (typeof cost !== 'number' || !Number.isFinite(cost) || cost <= 0) return '';
  return `$${cost.toFixed(cost < 0.01 ? 4 : 2)}`;
}

export function durationLine(duration: unknown, cost: unknown, verb: string): string | null {
  if (typeof duration !== 'number' || !Number.isFinite(duration)) return null;
  const price = costText(cost);
  return `✻ ${verb} for ${durationText(duration)}${price === '' ? '' : ` at ${price}`}`;
}

// A reasoning text behind a toggle; a streaming one opens by itself and pulses.
export function ThinkingBlock(props: { text: string; streaming: boolean; label?: string; className?: string }) {
  const { text, streaming, label = 'Thinking', className = 'agent-thinking' } = props;
  const [open, setOpen] = useState(streaming);
  return (
    <div className={className} data-streaming={streaming ? 'true' : undefined}>
      <button type="button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {label} <Icon name={open ? 'chevronDown' : 'chevronRight'} />
        {streaming ? <span className="pulse" /> : null}
      </button>
      {open ? <pre className={`${className}-text`}>{text}</pre> : null}
    </div>
  );
}

export interface GroupViewState {
  expanded: boolean;
  tailing: boolean;
  // Calls opened while tailing stay open until the tail stops, even once they finished.
  tailed: Set<string>;
}

// Per group id for the page's life, so a group re-made by a streamed change or a virtual row drawn
// again keeps its state.
const groupViewStates = new Map<string, GroupViewState>();
export function groupViewState(id: string): GroupViewState {
  let state = groupViewStates.get(id);
  if (!state) groupViewStates.set(id, (state = { expanded: false, tailing: false, tailed: new Set() }));
  return state;
}

// While tailing, the group is open and each running call with it; returns whether a call is forced open.
export function noteTailed(state: GroupViewState, calls: readonly { id: string; running: boolean }[]): (id: string) => boolean {
  if (state.tailing) for (const call of calls) if (call.running) state.tailed.add(call.id);
  return (id) => state.tailing && (state.tailed.has(id) || calls.some((call) => call.id === id && call.running));
}

export function setTailing(state: GroupViewState, tailing: boolean): void {
  state.tailing = tailing;
  if (tailing) state.expanded = true;
  else state.tailed.clear();
}

export function TailToggle({ tailing, onToggle }: { tailing: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className="tail-toggle"
      aria-pressed={tailing}
      title={tailing ? 'Stop tailing running tool output' : 'Tail running tool output'}
      onClick={onToggle}
    >
      Tail
    </button>
  );
}
