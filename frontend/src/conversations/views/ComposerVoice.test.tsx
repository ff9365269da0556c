// @vitest-environment happy-dom
import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../../test/render';
import { FakeAudio, voicePorts as ports } from '../../dictation/testAudio';
import type { VoicePorts } from '../../dictation/voiceInput';
import { Composer } from './Composer';

// One voiced piece at a rate where one block is the whole longest piece.
function speak(audio: FakeAudio) {
  audio.block(0.4);
}

const click = async (element: Element | null) => {
  await act(async () => (element as HTMLElement).click());
  await settle();
};

function Host(props: { voice: VoicePorts; initial: string; sent: string[] }) {
  const [text, setText] = useState(props.initial);
  return (
    <Composer
      panel="chat"
      text={text}
      onText={setText}
      history={[]}
      skills={[]}
      enterToSend
      busy={false}
      onSubmit={() => props.sent.push(text)}
      onStop={() => undefined}
      onRunCommand={() => undefined}
      voice={props.voice}
    />
  );
}


describe('dictation in the composer', () => {
  it.each([
    [true, 'draft so far dictated words', ['draft so far dictated words']],
    [false, 'draft so far dictated words', []],
  ])('inserts after one blank with auto-send %s', async (autoSubmit, shown, sent) => {
    const audio = new FakeAudio();
    audio.rate = 4096;
    const { voice } = ports(audio, { stt: ['dictated words'], cleanupOn: false, autoSubmit });
    const done: string[] = [];
    const { container } = await render(<Host voice={voice} initial="draft so far" sent={done} />);
    const button = container.querySelector('button[aria-label="Voice input"]');
    await click(button);
    expect(container.querySelector('.voice-dot')).not.toBeNull();
    expect(button!.getAttribute('title')).toBe('Stop recording');
    speak(audio);
    await click(button);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(container.querySelector('textarea')!.value).toBe(shown);
    expect(done).toEqual(sent);
    if (!autoSubmit) expect(document.activeElement).toBe(container.querySelector('textarea'));
  });

  it('puts the text alone into an empty composer', async () => {
    const audio = new FakeAudio();
    audio.rate = 4096;
    const { voice } = ports(audio, { stt: ['only this'], cleanupOn: false, autoSubmit: false });
    const { container } = await render(<Host voice={voice} initial="" sent={[]} />);
    const button = container.querySelector('button[aria-label="Voice input"]');
    await click(button);
    speak(audio);
    await click(button);
    expect(container.querySelector('textarea')!.value).toBe('only this');
  });

});
