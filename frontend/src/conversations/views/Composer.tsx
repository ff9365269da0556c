// The composer's text area with its slash popup and input history; what a submit or a command does
// is the screen's.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { VoiceInputButton } from '../../dictation/VoiceInputButton';
import { withDictation, type VoicePorts } from '../../dictation/voiceInput';
import { Listbox, ListboxOption, useListbox } from '../../frame/components/Listbox';
import { composerKey, slashPopup, type Panel, type PopupEntry, type SkillEntry } from './composer';

export interface ComposerProps {
  panel: Panel;
  text: string;
  onText: (text: string) => void;
  history: readonly string[];
  skills: readonly SkillEntry[];
  enterToSend: boolean;
  busy: boolean;
  placeholder?: string;
  // The field's name where it shows no placeholder of its own.
  label?: string;
  // Attached files let an empty text be sent.
  hasAttachments?: boolean;
  onSubmit: () => void;
  onStop: () => void;
  onRunCommand: (entry: PopupEntry) => void;
  // The microphone button, where the host lends dictation its ports.
  voice?: VoicePorts;
}

export function Composer(props: ComposerProps) {
  const [cursor, setCursor] = useState(-1);
  const [saved, setSaved] = useState('');
  const entries = slashPopup(props.text, props.panel, props.skills);
  const field = useRef<HTMLTextAreaElement>(null);
  const entryKey = (entry: PopupEntry) => `${entry.kind}:${entry.name}`;
  // The text area keeps the focus; the popup's highlight starts on the first entry and goes round.
  // Enter (or a click) runs the entry, or completes it when it takes an argument.
  const popup = useListbox({
    entries: entries.map((entry) => ({ value: entryKey(entry) })),
    wrap: true,
    activeFirst: true,
    onChoose: (value) => {
      const entry = entries.find((each) => entryKey(each) === value);
      if (entry === undefined) return;
      if (entry.hint !== null && field.current !== null) show(field.current, `/${entry.name} `);
      else props.onRunCommand(entry);
    },
  });
  const highlighted = entries.find((entry) => entryKey(entry) === popup.active) ?? null;
  // A dictated text is sent once the host has put it in, exactly as the send button would.
  const [sendWhen, setSendWhen] = useState<string | null>(null);
  const { onSubmit } = props;
  useEffect(() => {
    if (sendWhen === null || props.text !== sendWhen) return;
    setSendWhen(null);
    onSubmit();
  }, [sendWhen, props.text, onSubmit]);

  const takeDictation = (dictated: string) => {
    const text = withDictation(props.text, dictated);
    props.onText(text);
    if (props.voice?.autoSubmit() === true) setSendWhen(text);
    else
      requestAnimationFrame(() => {
        field.current?.focus();
        field.current?.setSelectionRange(text.length, text.length);
      });
  };

  const show = (area: HTMLTextAreaElement, text: string) => {
    props.onText(text);
    // The caret goes to the end once React has put the text in.
    requestAnimationFrame(() => area.setSelectionRange(text.length, text.length));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const area = event.currentTarget;
    const outcome = composerKey(
      event.nativeEvent,
      {
        text: props.text,
        caret: area.selectionStart,
        popupSize: entries.length,
        history: props.history,
        cursor,
        enterToSend: props.enterToSend,
      },
      (highlighted?.hint ?? null) !== null,
    );
    if (outcome.kind === 'none') return;
    // The popup's own keys: the arrows and Enter are the listbox's.
    if (outcome.kind === 'popup-move' || (outcome.kind === 'popup-take' && event.key === 'Enter')) {
      popup.onKeyDown(event);
      return;
    }
    event.preventDefault();
    switch (outcome.kind) {
      case 'popup-take':
        if (highlighted !== null) show(area, `/${highlighted.name} `);
        return;
      case 'popup-clear':
        props.onText('');
        return;
      case 'history':
        if (outcome.saveCurrent) setSaved(props.text);
        setCursor(outcome.cursor);
        show(area, outcome.text);
        return;
      case 'history-restore':
        setCursor(-1);
        show(area, saved);
        return;
      case 'submit':
        if (props.text.trim() === '' && props.hasAttachments !== true) return;
        setCursor(-1);
        props.onSubmit();
        return;
    }
  };

  return (
    <div className="composer chat-composer-form">
      {entries.length > 0 ? (
        <Listbox state={popup} label="Commands and skills" className="slash-popup">
          {entries.map((entry) => (
            <ListboxOption key={entryKey(entry)} value={entryKey(entry)} selected={popup.active === entryKey(entry)}>
              <span className="slash-name">{`/${entry.name}`}</span>
              {entry.hint !== null ? <span className="slash-hint">{entry.hint}</span> : null}
              {entry.kind === 'command' ? <span className="slash-description">{entry.command.description}</span> : null}
            </ListboxOption>
          ))}
        </Listbox>
      ) : null}
      <textarea
        ref={field}
        className="composer-input"
        placeholder={props.placeholder}
        aria-label={props.label}
        {...(entries.length > 0
          ? { 'aria-controls': popup.controllerProps['aria-controls'], 'aria-activedescendant': popup.controllerProps['aria-activedescendant'] }
          : {})}
        value={props.text}
        onChange={(event) => {
          popup.setActive(null);
          setCursor(-1);
          props.onText(event.target.value);
        }}
        onKeyDown={onKeyDown}
      />
      {props.voice !== undefined ? (
        <VoiceInputButton ports={props.voice} onTranscript={takeDictation} {...(props.panel === 'agent' ? { mode: 'agent' as const } : {})} />
      ) : null}
      {props.busy ? (
        <button type="button" onClick={props.onStop}>
          Stop
        </button>
      ) : (
        <button type="button" disabled={props.text.trim() === '' && props.hasAttachments !== true} onClick={props.onSubmit}>
          Send
        </button>
      )}
    </div>
  );
}
