// The page's own microphone capture for dictation: blocks of 4096 mono frames are turned into
// 16-bit samples, cut into short voiced pieces and transcribed one after another while the user
// still speaks, so a stop waits only for the last piece.

export const kBlockFrames = 4096;
export const kLongestPieceSeconds = 1.5;
export const kTrailingSilenceSeconds = 0.6;
export const kShortestPieceSeconds = 0.4;
export const kSilenceRms = 0.012;

export const kSuspendedText = 'Audio capture could not start: the audio context is suspended.';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// What a capture needs from the web platform; the tests hand in fakes.
export interface AudioPlatform {
  getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | null;
  createContext: () => AudioContext;
}

export function browserAudioPlatform(): AudioPlatform {
  const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
  return {
    getUserMedia: devices?.getUserMedia ? (constraints) => devices.getUserMedia(constraints) : null,
    createContext: () => new AudioContext(),
  };
}

// What a dictation heard: the joined text of the pieces that worked, and how many pieces failed
// (with the first failure's text); an answer that is no text counts as an empty piece.
export interface DictationOutcome {
  text: string;
  pieces: number;
  failed: number;
  firstFailure: string | null;
}

export interface RunningCapture {
  stop: () => Promise<DictationOutcome>;
}

// One float sample in -1..1 to a signed 16-bit one; halves round upward.
export function toPcm16(sample: number): number {
  const clamped = Math.max(-1, Math.min(1, Number.isNaN(sample) ? 0 : sample));
  return Math.floor((clamped < 0 ? clamped * 32768 : clamped * 32767) + 0.5);
}

export function blockRms(block: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < block.length; i += 1) sum += block[i]! * block[i]!;
  return Math.sqrt(sum / Math.max(1, block.length));
}

// The piece cutter, apart from the audio nodes so its rules can be tested on plain blocks.
export class PieceCutter {
  private pending: number[] = [];
  private silentRun = 0;
  private voiced = false;
  private readonly longest: number;
  private readonly silence: number;
  private readonly shortest: number;

  constructor(
    rate: number,
    private readonly onPiece: (samples: number[]) => void,
  ) {
    this.longest = Math.floor(rate * kLongestPieceSeconds);
    this.silence = Math.floor(rate * kTrailingSilenceSeconds);
    this.shortest = Math.floor(rate * kShortestPieceSeconds);
  }

  push(block: ArrayLike<number>): void {
    for (let i = 0; i < block.length; i += 1) this.pending.push(toPcm16(block[i]!));
    if (blockRms(block) < kSilenceRms) this.silentRun += block.length;
    else {
      this.silentRun = 0;
      this.voiced = true;
    }
    if (this.pending.length >= this.longest || (this.silentRun >= this.silence && this.pending.length >= this.shortest)) this.flush();
  }

  private flush(): void {
    if (this.pending.length < this.shortest) return;
    const piece = this.pending;
    const voiced = this.voiced;
    this.pending = [];
    this.silentRun = 0;
    this.voiced = false;
    if (voiced) this.onPiece(piece);
  }

  // At stop a voiced remainder goes out whatever its length.
  finish(): void {
    if (this.pending.length > 0 && this.voiced) this.onPiece(this.pending);
    this.pending = [];
    this.voiced = false;
    this.silentRun = 0;
  }
}

// Runs transcriptions one at a time and keeps their texts in the order the pieces were cut.
export function createTranscriptionQueue(invoke: Invoke, sampleRate: number) {
  let tail: Promise<void> = Promise.resolve();
  let text = '';
  let pieces = 0;
  let failed = 0;
  let firstFailure: string | null = null;
  return {
    add(samples: number[]): void {
      pieces += 1;
      tail = tail.then(async () => {
        try {
          const answer = await invoke('transcribe_pcm', { samples, channels: 1, sampleRate });
          const piece = typeof answer === 'string' ? answer.trim() : '';
          if (piece !== '') text = text === '' ? piece : `${text} ${piece}`;
        } catch (error) {
          console.warn('[dictationCapture] transcribe chunk failed:', error);
          failed += 1;
          firstFailure ??= error instanceof Error ? error.message : typeof error === 'string' ? error : '';
        }
      });
    },
    async done(): Promise<DictationOutcome> {
      await tail;
      return { text, pieces, failed, firstFailure };
    },
  };
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) {
    try {
      track.stop();
    } catch {
      // A track that is already gone needs nothing more.
    }
  }
}

export async function startDictationCapture(invoke: Invoke, platform: AudioPlatform = browserAudioPlatform()): Promise<RunningCapture> {
  if (platform.getUserMedia === null) throw new Error('no microphone interface');
  const stream = await platform.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  let context: AudioContext | null = null;
  try {
    context = platform.createContext();
    await context.resume();
    if (context.state !== 'running') throw new Error(kSuspendedText);
    const source = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(kBlockFrames, 1, 1);
    const queue = createTranscriptionQueue(invoke, context.sampleRate);
    const cutter = new PieceCutter(context.sampleRate, (piece) => queue.add(piece));
    processor.onaudioprocess = (event: AudioProcessingEvent) => {
      const output = event.outputBuffer;
      for (let channel = 0; channel < output.numberOfChannels; channel += 1) output.getChannelData(channel).fill(0);
      cutter.push(event.inputBuffer.getChannelData(0));
    };
    source.connect(processor);
    processor.connect(context.destination);
    const opened = context;
    return {
      stop: async () => {
        processor.onaudioprocess = null;
        cutter.finish();
        try {
          processor.disconnect();
          source.disconnect();
        } catch {
          // Nodes already cut off by a closed context.
        }
        stopTracks(stream);
        await opened.close().catch(() => undefined);
        return queue.done();
      },
    };
  } catch (error) {
    await context?.close().catch(() => undefined);
    stopTracks(stream);
    throw error;
  }
}
