// The dictation controller: states, start and stop (with a stop that arrives while the permission
// prompt is still open), the clean-up and the error texts the button shows.
import { browserAudioPlatform, startDictationCapture, type AudioPlatform, type RunningCapture } from './dictationCapture';

export type VoiceState = 'idle' | 'listening' | 'transcribing' | 'error';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// What dictation reads from the page: the bridge, the three voice settings and the chat model.
export interface VoicePorts {
  invoke: Invoke;
  autoSubmit: () => boolean;
  setAutoSubmit: (on: boolean) => void;
  cleanupEnabled: () => boolean;
  vocabulary: () => string[];
  model: () => string;
  // Subscribes to settings changes so the toggle redraws; answers the unsubscribe.
  subscribe?: (listener: () => void) => () => void;
  platform?: () => AudioPlatform;
  platformName?: () => string;
}

export function permissionPlace(platformName: string): string {
  const name = platformName.toLowerCase();
  if (name.includes('mac')) return 'System Settings > Privacy & Security > Microphone';
  if (name.includes('win')) return 'Settings > Privacy > Microphone';
  return 'your system settings';
}

function browserPlatformName(): string {
  return typeof navigator === 'undefined' ? '' : navigator.platform || '';
}

export function startErrorText(error: unknown, platformName: string): string {
  const place = permissionPlace(platformName);
  const name = typeof error === 'object' && error !== null && 'name' in error ? (error as { name: unknown }).name : undefined;
  if (name === 'NotAllowedError') return `Microphone access denied. Please allow microphone access in ${place}.`;
  if (name === 'NotFoundError') return 'No microphone found. Please connect a microphone and try again.';
  if (error instanceof Error) return error.message;
  return 'Failed to start recording';
}

export const kNotTranscribedText = 'Voice input could not be transcribed. Try again.';
export const kSignedOutVoiceText = 'Sign in to use voice input.';
export const kPartlyTranscribedText = 'Part of what you said could not be transcribed.';

// What the control says when no piece could be transcribed; the backend's own text stays in the log.
export function transcriptionFailureText(failure: string | null): string {
  return failure !== null && failure.toLowerCase().includes('signed out') ? kSignedOutVoiceText : kNotTranscribedText;
}

export class VoiceInput {
  state: VoiceState = 'idle';
  error: string | null = null;
  // Grows with every change, so a second error of the same text still restarts the button's timer.
  version = 0;
  private capture: RunningCapture | null = null;
  private starting = false;
  private cancelled = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly ports: VoicePorts,
    private readonly onTranscript: (text: string) => void,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(state: VoiceState, error: string | null = this.error): void {
    this.state = state;
    this.error = error;
    this.version += 1;
    for (const listener of this.listeners) listener();
  }

  clearError(): void {
    this.set('idle', null);
  }

  async toggle(): Promise<void> {
    if (this.state === 'listening') return this.stopRecording();
    if (this.state === 'transcribing') return;
    this.error = null;
    return this.startRecording();
  }

  async startRecording(): Promise<void> {
    if (this.starting || this.capture !== null) return;
    this.starting = true;
    this.cancelled = false;
    this.error = null;
    const platformName = this.ports.platformName?.() ?? browserPlatformName();
    try {
      const platform = this.ports.platform?.() ?? browserAudioPlatform();
      if (platform.getUserMedia === null) {
        throw new Error(`Microphone access is not available. Please ensure the app has microphone permission in ${permissionPlace(platformName)}.`);
      }
      const capture = await startDictationCapture(this.ports.invoke, platform);
      if (this.cancelled) {
        void capture.stop().catch(() => undefined);
        this.set('idle');
      } else {
        this.capture = capture;
        this.set('listening');
      }
    } catch (error) {
      console.error('[VoiceInput] startRecording error:', error);
      this.set('error', startErrorText(error, platformName));
    } finally {
      this.starting = false;
    }
  }

  async stopRecording(): Promise<void> {
    if (this.starting && this.capture === null) {
      this.cancelled = true;
      this.set('idle');
      return;
    }
    const capture = this.capture;
    this.capture = null;
    if (capture === null) {
      this.set('idle');
      return;
    }
    this.set('transcribing');
    try {
      const outcome = await capture.stop();
      let text = outcome.text.trim();
      if (text === '') {
        if (outcome.failed > 0) this.set('error', transcriptionFailureText(outcome.firstFailure));
        else this.set('idle');
        return;
      }
      if (this.ports.cleanupEnabled()) {
        try {
          const cleaned = await this.ports.invoke('cleanup_dictation_text', { text, model: this.ports.model(), vocabulary: this.ports.vocabulary() });
          if (typeof cleaned === 'string' && cleaned.trim() !== '') text = cleaned.trim();
        } catch (error) {
          console.warn('[VoiceInput] cleanup failed; inserting raw transcript:', error);
        }
      }
      if (text !== '') this.onTranscript(text);
      if (outcome.failed > 0) this.set('error', kPartlyTranscribedText);
      else this.set('idle');
    } catch (error) {
      console.error('[VoiceInput] transcription error:', error);
      this.set('error', error instanceof Error && error.message !== '' ? error.message : 'Transcription failed');
    }
  }

  // The view went away: nothing more is inserted and the microphone closes.
  dispose(): void {
    this.cancelled = true;
    const capture = this.capture;
    this.capture = null;
    if (capture !== null) void capture.stop().catch(() => undefined);
  }
}

// The composer's rule for a dictated text: appended after one blank, or the whole input when empty.
export function withDictation(input: string, dictated: string): string {
  return input === '' ? dictated : `${input} ${dictated}`;
}
