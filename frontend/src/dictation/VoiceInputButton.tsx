// The composer's microphone button with its auto-send toggle (drawn as the microphone's, pressed
// while on) and the error bubble that clears
// itself after 3 s.
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { Icon } from '../frame/icons';
import { VoiceInput, type VoicePorts } from './voiceInput';
import './dictation.css';

export const kErrorClearMs = 3000;

export interface VoiceInputButtonProps {
  mode?: 'agent';
  ports: VoicePorts;
  onTranscript: (text: string) => void;
}

function buttonTitle(voice: VoiceInput): string {
  switch (voice.state) {
    case 'listening':
      return 'Stop recording';
    case 'transcribing':
      return 'Transcribing...';
    case 'error':
      return voice.error ?? 'Voice input error';
    default:
      return 'Voice input';
  }
}

const noSubscription = () => () => undefined;

export function VoiceInputButton({ mode, ports, onTranscript }: VoiceInputButtonProps) {
  const transcript = useRef(onTranscript);
  transcript.current = onTranscript;
  const voice = useMemo(() => new VoiceInput(ports, (text) => transcript.current(text)), [ports]);
  const snapshot = useSyncExternalStore(
    (listener) => voice.subscribe(listener),
    () => voice.version,
  );
  const autoSubmit = useSyncExternalStore(ports.subscribe ?? noSubscription, () => ports.autoSubmit());
  useEffect(() => () => voice.dispose(), [voice]);
  useEffect(() => {
    if (voice.state !== 'error') return;
    const timer = setTimeout(() => voice.clearError(), kErrorClearMs);
    return () => clearTimeout(timer);
  }, [voice, snapshot]);

  const where = mode ?? 'chat';
  return (
    <span className="voice-input">
      <button
        type="button"
        className={`voice-button voice-${voice.state}`}
        title={buttonTitle(voice)}
        aria-label={buttonTitle(voice)}
        disabled={voice.state === 'transcribing'}
        onClick={() => void voice.toggle()}
      >
        <Icon name={voice.state === 'transcribing' ? 'spinner' : 'mic'} />
        {voice.state === 'listening' ? <span className="voice-dot" aria-hidden="true" /> : null}
      </button>
      <button
        type="button"
        className={`voice-autosend${autoSubmit ? ' on' : ''}`}
        aria-label="Auto-send toggle"
        aria-pressed={autoSubmit}
        title={`Auto-send voice to ${where} ${autoSubmit ? 'on' : 'off'}`}
        onClick={(event) => {
          event.stopPropagation();
          ports.setAutoSubmit(!autoSubmit);
        }}
      >
        {/* The microphone's own toggle, never a second send: the mic with an "auto" mark. */}
        <Icon name="mic" size={12} />
        <span className="voice-autosend-mark" aria-hidden="true">
          auto
        </span>
      </button>
      {voice.state === 'error' ? (
        <span className="voice-error" role="alert">
          {voice.error ?? 'Voice input error'}
        </span>
      ) : null}
    </span>
  );
}
