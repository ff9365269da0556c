import { describe, expect, it, vi } from 'vitest';
import { PieceCutter, blockRms, kSuspendedText, startDictationCapture, toPcm16 } from './dictationCapture';
import { FakeAudio } from './testAudio';

type Call = { command: string; args: Record<string, unknown> };

function recorder(answers: Array<string | number | Error> = []) {
  const calls: Call[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    const answer = answers.shift() ?? '';
    if (answer instanceof Error) throw answer;
    return answer;
  });
  return { calls, invoke };
}

describe('samples and blocks', () => {
  it.each([
    [-1, -32768],
    [1, 32767],
    [-2, -32768],
    [3, 32767],
    [0, 0],
    [0.5, 16384],
    [-0.5, -16384],
  ])('%d becomes %d', (sample, pcm) => {
    expect(toPcm16(sample)).toBe(pcm);
  });

  it('measures a block by its root mean square', () => {
    expect(blockRms([0.3, -0.3, 0.3, -0.3])).toBeCloseTo(0.3);
    expect(blockRms([])).toBe(0);
  });
});

describe('cutting pieces', () => {
  // At 10 kHz: longest 15,000, silence 6,000, shortest 4,000 samples.
  const cut = () => {
    const pieces: number[][] = [];
    return { pieces, cutter: new PieceCutter(10_000, (piece) => pieces.push(piece)) };
  };
  const feed = (cutter: PieceCutter, value: number, frames: number) => cutter.push(new Float32Array(frames).fill(value));

  it('sends a voiced piece after 0.6 s of silence once 0.4 s is pending', () => {
    const { pieces, cutter } = cut();
    feed(cutter, 0.2, 1000);
    feed(cutter, 0, 5000);
    expect(pieces).toHaveLength(0);
    feed(cutter, 0, 1000);
    expect(pieces).toHaveLength(1);
    expect(pieces[0]).toHaveLength(7000);
  });

  it('starts the silent run again at a voiced block', () => {
    const { pieces, cutter } = cut();
    feed(cutter, 0.2, 1000);
    feed(cutter, 0, 5000);
    feed(cutter, 0.2, 1000);
    feed(cutter, 0, 5000);
    expect(pieces).toHaveLength(0);
  });

  it('cuts at the longest piece even while speaking, past it by less than a block', () => {
    const { pieces, cutter } = cut();
    for (let i = 0; i < 4; i += 1) feed(cutter, 0.2, 4096);
    expect(pieces).toHaveLength(1);
    expect(pieces[0]!.length).toBe(16384);
  });

  it('drops a piece without a voiced block', () => {
    const { pieces, cutter } = cut();
    for (let i = 0; i < 10; i += 1) feed(cutter, 0.001, 4096);
    expect(pieces).toHaveLength(0);
  });

  it('sends a short voiced remainder at stop, and nothing for a silent one', () => {
    const voiced = cut();
    feed(voiced.cutter, 0.2, 100);
    voiced.cutter.finish();
    expect(voiced.pieces.map((piece) => piece.length)).toEqual([100]);
    const silent = cut();
    feed(silent.cutter, 0, 100);
    silent.cutter.finish();
    expect(silent.pieces).toHaveLength(0);
  });
});

describe('a running capture', () => {
  it('opens a mono, cleaned microphone and plays nothing back', async () => {
    const audio = new FakeAudio();
    const { invoke } = recorder();
    const capture = await startDictationCapture(invoke, audio.platform());
    expect(audio.constraints).toEqual({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
    expect(audio.processorArgs).toEqual([4096, 1, 1]);
    audio.block(0);
    expect([...audio.lastOutput!].every((value) => value === 0)).toBe(true);
    await capture.stop();
  });

  it('records only silence without a request and answers nothing', async () => {
    const audio = new FakeAudio();
    const { calls, invoke } = recorder();
    const capture = await startDictationCapture(invoke, audio.platform());
    for (let i = 0; i < 8; i += 1) audio.block(0);
    expect((await capture.stop()).text).toBe('');
    expect(calls).toHaveLength(0);
    expect(audio.tracks[0]!.stopped).toBe(true);
    expect(audio.closed).toBe(true);
  });

  it('joins two pieces by one blank, in order, one request at a time', async () => {
    const audio = new FakeAudio();
    audio.rate = 4096 * 2;
    let inFlight = 0;
    let most = 0;
    const answers = ['hello', '  world  '];
    const calls: Call[] = [];
    const invoke = async (command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 5));
      inFlight -= 1;
      return answers.shift();
    };
    const capture = await startDictationCapture(invoke, audio.platform());
    // 8192 Hz: longest piece 12,288 samples, three blocks
    for (let i = 0; i < 3; i += 1) audio.block(0.5);
    audio.block(-1, 10);
    expect(await capture.stop()).toEqual({ text: 'hello world', pieces: 2, failed: 0, firstFailure: null });
    expect(most).toBe(1);
    expect(calls).toHaveLength(2);
    expect(calls[0]!.command).toBe('transcribe_pcm');
    expect(calls[0]!.args.channels).toBe(1);
    expect(calls[0]!.args.sampleRate).toBe(8192);
    expect((calls[0]!.args.samples as number[])[0]).toBe(16384);
    expect(calls[1]!.args.samples).toEqual(new Array(10).fill(-32768));
  });

  it.each([
    ['every piece failed', [new Error('stt down'), new Error('still down')], { text: '', pieces: 2, failed: 2, firstFailure: 'stt down' }],
    ['one piece failed', [new Error('stt down'), 'later'], { text: 'later', pieces: 2, failed: 1, firstFailure: 'stt down' }],
    ['none failed', ['first', 'later'], { text: 'first later', pieces: 2, failed: 0, firstFailure: null }],
    ['only empty answers', ['', 42], { text: '', pieces: 2, failed: 0, firstFailure: null }],
  ])('counts the failed pieces when %s', async (_name, answers, outcome) => {
    const audio = new FakeAudio();
    audio.rate = 4096 * 2;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { invoke } = recorder([...answers]);
    const capture = await startDictationCapture(invoke, audio.platform());
    for (let i = 0; i < 3; i += 1) audio.block(0.5);
    audio.block(0.5, 10);
    expect(await capture.stop()).toEqual(outcome);
    if (outcome.failed > 0) expect(warn).toHaveBeenCalledWith('[dictationCapture] transcribe chunk failed:', expect.any(Error));
    warn.mockRestore();
  });

  it('stops every track when the context does not run', async () => {
    const audio = new FakeAudio();
    audio.contextState = 'suspended';
    await expect(startDictationCapture(recorder().invoke, audio.platform())).rejects.toThrow(kSuspendedText);
    expect(audio.tracks[0]!.stopped).toBe(true);
    expect(audio.closed).toBe(true);
  });
});
