// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { pressKey, render, settle, tooltipText } from '../test/render';
import { desktopRecordingAdapter } from './adapter';
import { sizeText } from './formats';
import LocalRecordingsSection from './LocalRecordingsSection';
import { pendingRecordingOffer, withPrompt } from './offer';
import RecordingCard from './RecordingCard';
import { RecordingHandOff } from './RecordingHandOff';
import { kRecorderUnbuilt, WorkflowRecorderControl } from './WorkflowRecorderControl';
import { preflight, scriptedBridge, target } from './testRecorder';
import { session } from './testSessions';
import type { RecordingSession } from './types';

afterEach(() => pendingRecordingOffer.clear());

const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to click');
  await act(async () => (element as HTMLElement).click());
  await settle();
};
const button = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((entry) => entry.textContent?.trim() === text || entry.getAttribute('aria-label') === text);
const type = async (field: HTMLTextAreaElement | HTMLInputElement, value: string) => {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value')!.set!;
    setter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

// The dialog and the card load on first use: under a loaded machine that takes a while.
const until = async (ready: () => boolean) => {
  const deadline = Date.now() + 10_000;
  while (!ready() && Date.now() < deadline) await settle();
};
const untilDialog = async () => {
  await until(() => document.querySelector('[role="dialog"] .recorder-target') !== null);
  return document.querySelector('[role="dialog"]')!;
};

function recorderScript(extra: Record<string, unknown> = {}) {
  return scriptedBridge({
    recording_list_targets: [target('screen')],
    recording_check_permissions: preflight([{ key: 'screen_recording' }]),
    recording_list_capture_windows: [],
    recording_clear_window_previews: null,
    recording_start: session({ startedAtMs: 0, targetLabel: 'Full screen' }),
    recording_stop: session({ id: 'done' }),
    recording_add_marker: null,
    ...extra,
  });
}

describe('the record button', () => {
  it('shows disabled with its reason while the start command is not built', async () => {
    const { container } = await render(<WorkflowRecorderControl adapter={desktopRecordingAdapter(null)} onSessionStop={() => undefined} built={async () => false} />);
    await settle();
    const record = button(container, 'Record workflow')!;
    expect(record.disabled).toBe(true);
    expect(record.hasAttribute('title')).toBe(false);
    expect(await tooltipText(record)).toBe(kRecorderUnbuilt);
    expect(container.textContent).toContain(kRecorderUnbuilt);
  });

  it('starts through the dialog, marks by physical key with Alt only, and stops', async () => {
    const script = recorderScript();
    const stopped: Array<RecordingSession | null> = [];
    const { container } = await render(<WorkflowRecorderControl adapter={desktopRecordingAdapter(script.bridge)} onSessionStop={(value) => stopped.push(value)} built={async () => true} />);
    await settle();
    await click(button(container, 'Record workflow'));
    const dialog = await untilDialog();
    expect(dialog.textContent).toContain('Acknowledge the target service policy before recording.');
    expect(button(dialog, 'Start recording')!.disabled).toBe(true);
    await click(dialog.querySelector('.recorder-policy input'));
    expect(button(dialog, 'Start recording')!.disabled).toBe(false);
    await click(button(dialog, 'Start recording'));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(container.querySelector('.recording-elapsed')!.textContent).toBe('00:00');
    await act(async () => void (await pressKey(window, { key: '!', code: 'Digit1', altKey: true, shiftKey: true })));
    await settle();
    expect(container.querySelector('.recording-markers')?.textContent).toBe('1 marker');
    await act(async () => void (await pressKey(window, { key: '1', code: 'Digit1', altKey: true, ctrlKey: true })));
    await settle();
    expect(script.calls.filter(([command]) => command === 'recording_add_marker').map(([, args]) => args.kind)).toEqual(['varies']);
    await click(button(container, 'Stop workflow recording'));
    expect(stopped.map((value) => value?.id)).toEqual(['done']);
    expect(container.querySelector('.recording-toolbar')).toBeNull();
  });

  it('keeps the dialog open on Escape while preparing', async () => {
    const script = recorderScript({ recording_start: () => new Promise(() => undefined) });
    const { container } = await render(<WorkflowRecorderControl adapter={desktopRecordingAdapter(script.bridge)} onSessionStop={() => undefined} built={async () => true} />);
    await settle();
    await click(button(container, 'Record workflow'));
    const dialog = await untilDialog();
    await click(dialog.querySelector('.recorder-policy input'));
    await click(button(dialog, 'Start recording'));
    await act(async () => void (await pressKey(dialog, { key: 'Escape' })));
    await settle();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
  });
});

function Host({ active = true, initial = '' }: { active?: boolean; initial?: string }) {
  const [text, setText] = useState(initial);
  return (
    <div>
      <RecordingHandOff active={active} text={() => text} setText={setText} focus={() => document.querySelector<HTMLTextAreaElement>('textarea')?.focus()} />
      <textarea value={text} onChange={(event) => setText(event.target.value)} />
    </div>
  );
}

const untilCard = () => until(() => document.querySelector('[data-testid="recording-card"]') !== null);

describe('the hand-off', () => {
  it('puts the prompt after the trimmed text and shows the card', async () => {
    expect(withPrompt('draft \n\n  ', 'PROMPT')).toBe('draft\n\nPROMPT');
    expect(withPrompt(' \n', 'PROMPT')).toBe('PROMPT');
    const { container } = await render(<Host initial={'note  \n'} />);
    await act(async () => pendingRecordingOffer.offer(session()));
    await untilCard();
    const text = container.querySelector('textarea')!.value;
    expect(text.startsWith('note\n\nCreate a Tavro skill draft from this workflow recording.')).toBe(true);
    expect(pendingRecordingOffer.pending()).toBeNull();
    expect(container.textContent).toContain('1.5 KB · 2 markers · local only');
  });

  it('replaces the card with a second recording and keeps the first prompt', async () => {
    const { container } = await render(<Host />);
    await act(async () => pendingRecordingOffer.offer(session({ id: 'first' })));
    await untilCard();
    await act(async () => pendingRecordingOffer.offer(session({ id: 'second', targetLabel: 'Second target' })));
    await until(() => container.textContent?.includes('Second target') === true);
    expect(container.querySelectorAll('[data-testid="recording-card"]')).toHaveLength(1);
    const text = container.querySelector('textarea')!.value;
    expect(text).toContain('- id: first');
    expect(text).toContain('- id: second');
  });

  it('leaves the offer to an active composer', async () => {
    await render(<Host active={false} />);
    await act(async () => pendingRecordingOffer.offer(session()));
    await settle();
    expect(pendingRecordingOffer.pending()).not.toBeNull();
  });

  it.each([
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [512, '512 B'],
    [0, ''],
    [5 * 1024 ** 4, '5120 GB'],
  ])('writes %d bytes as "%s"', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('the card', () => {
  it('offers no reveal or delete for a session without a folder', async () => {
    const { container } = await render(<RecordingCard session={{ id: 'x', targetKind: 'screen', targetLabel: 'Workflow recording', startedAtMs: 0, outputDir: null, maxVideoHeight: 0 }} invoke={null} onDismiss={() => undefined} />);
    expect(button(container, 'Reveal recording in Finder')).toBeUndefined();
    expect(button(container, 'Delete recording')).toBeUndefined();
    expect(container.textContent).toContain('no local folder');
    expect(container.textContent).toContain(' This capture does not expose reveal or delete actions.');
    expect(container.textContent).toContain('captured');
  });

  it('shows the parser refusal and drops an earlier review', async () => {
    const { container } = await render(<RecordingCard session={session()} invoke={null} onDismiss={() => undefined} />);
    await click(button(container, 'Build skill'));
    const field = container.querySelector('textarea')!;
    const steps = Array.from({ length: 6 }, (_, i) => ({ intent: `step ${i + 1}` }));
    await type(field, JSON.stringify({ title: 'Six', steps }));
    await click(button(container, 'Review draft'));
    expect(container.textContent).toContain('Draft skill · Six');
    expect(container.querySelectorAll('.draft-review ol li')).toHaveLength(4);
    expect(container.querySelector('.draft-review h4')!.textContent).toBe('Steps +2');
    await type(field, 'nothing here');
    await click(button(container, 'Review draft'));
    expect(container.textContent).toContain('No valid recording draft JSON was found.');
    expect(container.querySelector('.draft-review')).toBeNull();
    expect(field.value).toBe('nothing here');
  });

  it('keeps the card and shows the failure of a delete', async () => {
    let dismissed = false;
    const invoke = async () => {
      throw new Error('Recording folder is busy');
    };
    const { container } = await render(<RecordingCard session={session()} invoke={invoke} onDismiss={() => (dismissed = true)} />);
    await click(button(container, 'Delete recording'));
    expect(container.textContent).toContain('Recording folder is busy');
    expect(dismissed).toBe(false);
  });
});

describe('Settings > Recordings', () => {
  const rows = [
    { id: 'a', outputDir: '/r/a', targetKind: 'window', targetLabel: 'Editor', sizeBytes: 2048, keyframeCount: 1, videoUrl: 'asset://x' },
    { id: 'b', outputDir: '/r/b', targetKind: 'odd', targetLabel: '', sizeBytes: 0 },
  ];

  it('lists the recordings and keeps a row whose delete failed', async () => {
    const calls: string[] = [];
    const invoke = async (command: string) => {
      calls.push(command);
      if (command === 'recording_list_local') return rows;
      throw new Error('The recording folder could not be removed.');
    };
    const { container } = await render(<LocalRecordingsSection invoke={invoke} />);
    await settle();
    expect(container.querySelector('h3')!.textContent).toBe('Workflow recordings (2)');
    const items = [...container.querySelectorAll('.local-recording')];
    expect(items[0]!.textContent).toContain('Editor');
    expect(items[0]!.textContent).toContain('1 frame');
    expect(items[1]!.textContent).toContain('Workflow recording');
    expect(items[1]!.textContent).toContain('recording');
    expect(items[1]!.textContent).toContain('no video');
    await click(items[0]!.querySelector('button[aria-label="Delete recording"]'));
    expect(container.querySelectorAll('.local-recording')).toHaveLength(2);
    expect(container.textContent).toContain('The recording folder could not be removed.');
  });

  it('removes a deleted row without a reload, and says when there are none', async () => {
    const calls: string[] = [];
    const invoke = async (command: string) => {
      calls.push(command);
      return command === 'recording_list_local' ? rows.slice(0, 1) : null;
    };
    const { container } = await render(<LocalRecordingsSection invoke={invoke} />);
    await settle();
    await click(container.querySelector('button[aria-label="Delete recording"]'));
    expect(calls).toEqual(['recording_list_local', 'recording_delete_local']);
    expect(container.textContent).toContain('No recordings yet. Use the record button in the titlebar to capture a workflow.');
  });
});
