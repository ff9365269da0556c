// A fake microphone and audio context: the test pushes blocks of float samples by hand.
import type { AudioPlatform } from './dictationCapture';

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
