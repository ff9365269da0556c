// A fake microphone and audio context: the test pushes blocks of float samples by hand.
import type { AudioPlatform } from './dictationCapture';
import type { VoicePorts } from './voiceInput';

export class FakeTrack {
  stopped = false;
  stop(): void {
    this.stopped = true;
  }
}

export class FakeAudio {
  tracks: FakeTrack[] = [new FakeTrack()];
  contextState: AudioContextState = 'running';
  closed = false;
  rate = 10_000;
  handler: ((event: AudioProcessingEvent) => void) | null = null;
  processorArgs: number[] = [];
  lastOutput: Float32Array | null = null;
  constraints: MediaStreamConstraints | null = null;
  // Holds getUserMedia open until the test releases it (the permission prompt).
  gate: Promise<void> | null = null;
  refuse: unknown = null;

  platform(): AudioPlatform {
    return {
      getUserMedia: async (constraints) => {
        this.constraints = constraints;
        if (this.gate !== null) await this.gate;
        if (this.refuse !== null) throw this.refuse;
        return { getTracks: () => this.tracks } as unknown as MediaStream;
      },
      createContext: () => this.context(),
    };
  }

  private context(): AudioContext {
    const audio = this;
    const node = () => ({ connect: () => undefined, disconnect: () => undefined });
    const processor = {
      ...node(),
      set onaudioprocess(value: ((event: AudioProcessingEvent) => void) | null) {
        audio.handler = value;
      },
      get onaudioprocess() {
        return audio.handler;
      },
    };
    return {
      get state() {
        return audio.contextState;
      },
      get sampleRate() {
        return audio.rate;
      },
      destination: {},
      resume: async () => undefined,
      close: async () => {
        audio.closed = true;
      },
      createMediaStreamSource: () => node(),
      createScriptProcessor: (...args: number[]) => {
        audio.processorArgs = args;
        return processor;
      },
    } as unknown as AudioContext;
  }

  // One block of `frames` samples of `value` through the processing node.
  block(value: number, frames = 4096): void {
    const input = new Float32Array(frames).fill(value);
    const output = new Float32Array(frames).fill(0.5);
    this.lastOutput = output;
    this.handler?.({
      inputBuffer: { getChannelData: () => input },
      outputBuffer: { numberOfChannels: 1, getChannelData: () => output },
    } as unknown as AudioProcessingEvent);
  }
}

// Voice ports over a fake microphone: scripted transcriptions and clean-up, every call kept.
export function voicePorts(audio: FakeAudio, options: { stt?: Array<string | Error>; cleanup?: string | Error; cleanupOn?: boolean; autoSubmit?: boolean } = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const stt = [...(options.stt ?? [])];
  let autoSubmit = options.autoSubmit ?? true;
  const listeners = new Set<() => void>();
  const voice: VoicePorts = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (command === 'transcribe_pcm') {
        const answer = stt.shift() ?? '';
        if (answer instanceof Error) throw answer;
        return answer;
      }
      if (options.cleanup instanceof Error) throw options.cleanup;
      return options.cleanup ?? '';
    },
    autoSubmit: () => autoSubmit,
    setAutoSubmit: (on) => {
      autoSubmit = on;
      for (const listener of listeners) listener();
    },
    cleanupEnabled: () => options.cleanupOn ?? true,
    vocabulary: () => ['Tavro'],
    model: () => 'model-a',
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    platform: () => audio.platform(),
    platformName: () => 'Linux x86_64',
  };
  return { calls, voice };
}

