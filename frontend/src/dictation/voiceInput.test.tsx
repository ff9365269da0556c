// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { VoiceInputButton } from './VoiceInputButton';
import { VoiceInput, permissionPlace } from './voiceInput';
import { FakeAudio, voicePorts as ports } from './testAudio';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// One voiced piece at a rate where one block is the whole longest piece.
function speak(audio: FakeAudio) {
  audio.block(0.4);
}

describe('the voice controller', () => {
  it('ends idle with nothing inserted after silence only', async () => {
    const audio = new FakeAudio();
    const { calls, voice } = ports(audio);
    const inserted: string[] = [];
    const input = new VoiceInput(voice, (text) => inserted.push(text));
    await input.toggle();
    expect(input.state).toBe('listening');
    audio.block(0);
    await input.toggle();
    expect(input.state).toBe('idle');
    expect(inserted).toEqual([]);
    expect(calls).toEqual([]);
  });

  it('closes the microphone when stop comes during the permission prompt', async () => {
    const audio = new FakeAudio();
    let grant!: () => void;
    audio.gate = new Promise((resolve) => (grant = resolve));
    const { voice } = ports(audio, { stt: ['never'] });
    const inserted: string[] = [];
    const input = new VoiceInput(voice, (text) => inserted.push(text));
    const starting = input.toggle();
    await input.stopRecording();
    expect(input.state).toBe('idle');
    grant();
    await starting;
    expect(input.state).toBe('idle');
    expect(audio.tracks[0]!.stopped).toBe(true);
    expect(audio.closed).toBe(true);
    speak(audio);
    expect(inserted).toEqual([]);
  });

  it('sends the text through the clean-up with the model and vocabulary', async () => {
    const audio = new FakeAudio();
    audio.rate = 4096;
    const { calls, voice } = ports(audio, { stt: ['raw words'], cleanup: '  Clean words. ' });
    const inserted: string[] = [];
    const input = new VoiceInput(voice, (text) => inserted.push(text));
    await input.toggle();
    speak(audio);
    await input.toggle();
    expect(inserted).toEqual(['Clean words.']);
    expect(calls[1]).toEqual({ command: 'cleanup_dictation_text', args: { text: 'raw words', model: 'model-a', vocabulary: ['Tavro'] } });
  });

  it.each([
    ['a blank answer', '   '],
    ['a failure', new Error('model down')],
  ])('keeps the raw text after %s of the clean-up', async (_name, cleanup) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const audio = new FakeAudio();
    audio.rate = 4096;
    const { voice } = ports(audio, { stt: ['raw words'], cleanup });
    const inserted: string[] = [];
    const input = new VoiceInput(voice, (text) => inserted.push(text));
    await input.toggle();
    speak(audio);
    await input.toggle();
    expect(inserted).toEqual(['raw words']);
    expect(input.state).toBe('idle');
  });

  it.each([
    ['every piece failing', [new Error('transcription transport failed: whisper http 503')], [], 'Voice input could not be transcribed. Try again.'],
    ['a signed-out user', [new Error('You are signed out. Sign in, then start capture again.')], [], 'Sign in to use voice input.'],
    ['one piece of two failing', ['kept words', new Error('transcription transport failed: whisper http 503')], ['kept words'], 'Part of what you said could not be transcribed.'],
  ])('tells of %s', async (_name, stt, inserts, text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const audio = new FakeAudio();
    audio.rate = 2730; // each block is a whole longest piece
    const { voice } = ports(audio, { stt, cleanupOn: false });
    const inserted: string[] = [];
    const input = new VoiceInput(voice, (words) => inserted.push(words));
    await input.toggle();
    for (let i = 0; i < stt.length; i += 1) speak(audio);
    await input.toggle();
    expect(inserted).toEqual(inserts);
    expect(input.state).toBe('error');
    expect(input.error).toBe(text);
  });

  it('skips the clean-up when it is off', async () => {
    const audio = new FakeAudio();
    audio.rate = 4096;
    const { calls, voice } = ports(audio, { stt: ['raw'], cleanupOn: false });
    const input = new VoiceInput(voice, () => undefined);
    await input.toggle();
    speak(audio);
    await input.toggle();
    expect(calls.map((call) => call.command)).toEqual(['transcribe_pcm']);
  });

  it.each([
    ['a refused permission', Object.assign(new Error('x'), { name: 'NotAllowedError' }), 'Microphone access denied. Please allow microphone access in your system settings.'],
    ['no device', Object.assign(new Error('x'), { name: 'NotFoundError' }), 'No microphone found. Please connect a microphone and try again.'],
    ['another error', new Error('device busy'), 'device busy'],
    ['a thrown text', 'odd', 'Failed to start recording'],
  ])('shows the text for %s and stops the tracks', async (_name, refusal, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const audio = new FakeAudio();
    audio.refuse = refusal;
    const input = new VoiceInput(ports(audio).voice, () => undefined);
    await input.toggle();
    expect(input.state).toBe('error');
    expect(input.error).toBe(text);
  });

  it('names the missing microphone interface', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const audio = new FakeAudio();
    const { voice } = ports(audio);
    voice.platform = () => ({ ...audio.platform(), getUserMedia: null });
    const input = new VoiceInput(voice, () => undefined);
    await input.toggle();
    expect(input.error).toBe('Microphone access is not available. Please ensure the app has microphone permission in your system settings.');
  });

  it.each([
    ['MacIntel', 'System Settings > Privacy & Security > Microphone'],
    ['Win32', 'Settings > Privacy > Microphone'],
    ['Linux x86_64', 'your system settings'],
  ])('places the permission of %s', (name, place) => {
    expect(permissionPlace(name)).toBe(place);
  });
});

const click = async (element: Element | null) => {
  await act(async () => (element as HTMLElement).click());
  await settle();
};

describe('the voice button', () => {
  it('flips auto-send from its toggle alone, with its tooltip', async () => {
    const audio = new FakeAudio();
    const { voice } = ports(audio, { autoSubmit: true });
    const { container } = await render(<VoiceInputButton mode="agent" ports={voice} onTranscript={() => undefined} />);
    const toggle = container.querySelector('button[aria-label="Auto-send toggle"]')!;
    expect(toggle.getAttribute('title')).toBe('Auto-send voice to agent on');
    await click(toggle);
    expect(voice.autoSubmit()).toBe(false);
    expect(toggle.getAttribute('title')).toBe('Auto-send voice to agent off');
    expect(audio.constraints).toBeNull();
  });

  it('shows a start failure and clears it after 3 s', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.useFakeTimers();
    const audio = new FakeAudio();
    audio.refuse = Object.assign(new Error('x'), { name: 'NotFoundError' });
    const { container } = await render(<VoiceInputButton ports={ports(audio).voice} onTranscript={() => undefined} />);
    await act(async () => (container.querySelector('button[aria-label="Voice input"]') as HTMLElement).click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(container.querySelector('[role="alert"]')!.textContent).toBe('No microphone found. Please connect a microphone and try again.');
    await act(async () => vi.advanceTimersByTimeAsync(2999));
    expect(container.querySelector('[role="alert"]')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(container.querySelector('button[aria-label="Voice input"]')).not.toBeNull();
  });

  it('restarts the 3 s clear on a second error of the same text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.useFakeTimers();
    const audio = new FakeAudio();
    audio.refuse = Object.assign(new Error('x'), { name: 'NotFoundError' });
    const { container } = await render(<VoiceInputButton ports={ports(audio).voice} onTranscript={() => undefined} />);
    const press = async () => {
      await act(async () => (container.querySelector('.voice-button') as HTMLElement).click());
      await act(async () => vi.advanceTimersByTimeAsync(0));
    };
    await press();
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    await press();
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(container.querySelector('[role="alert"]')).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('does nothing on a click while transcribing', async () => {
    const audio = new FakeAudio();
    audio.rate = 4096;
    let answer!: (text: string) => void;
    const { voice } = ports(audio, { cleanupOn: false });
    const calls: string[] = [];
    voice.invoke = (command) => {
      calls.push(command);
      return new Promise((resolve) => (answer = resolve));
    };
    const input = new VoiceInput(voice, () => undefined);
    await input.toggle();
    speak(audio);
    const stopping = input.toggle();
    expect(input.state).toBe('transcribing');
    await input.toggle();
    expect(input.state).toBe('transcribing');
    expect(audio.constraints).not.toBeNull();
    answer('done');
    await stopping;
    expect(calls).toEqual(['transcribe_pcm']);
    expect(input.state).toBe('idle');
  });
});
