// The meeting settings: default and custom templates, vocabulary, cleanup and auto-detection. Each
// change is saved at once through the page's settings store.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Icon } from '../frame/icons';
import type { MeetingsArea } from './area';
import { customTemplateId, readList, readTemplate, type MeetingTemplate } from './model';
import type { MeetingSettings, MeetingSettingsAccess } from './meetingStore';

function useSetting<K extends keyof MeetingSettings>(settings: MeetingSettingsAccess, key: K): MeetingSettings[K] {
  return useSyncExternalStore(settings.subscribe, () => settings.get(key));
}

export function MeetingSettingsView({ area }: { area: MeetingsArea }) {
  const settings = area.meetings.settings;
  const templateId = useSetting(settings, 'meetingTemplateId');
  const customRaw = useSetting(settings, 'meetingCustomTemplates');
  const vocabulary = useSetting(settings, 'voiceCustomVocabulary');
  const cleanup = useSetting(settings, 'voiceCleanupEnabled');
  const autoDetect = useSetting(settings, 'meetingAutoDetectEnabled');
  const [builtIn, setBuiltIn] = useState<MeetingTemplate[]>([]);
  const [name, setName] = useState('');
  const [prompt, setPrompt] = useState('');
  const [term, setTerm] = useState('');
  const custom = readList(customRaw, readTemplate);
  const terms = Array.isArray(vocabulary) ? vocabulary.filter((t): t is string => typeof t === 'string') : [];

  useEffect(() => {
    let live = true;
    void area.meetings.listTemplates().then((list) => {
      if (live) setBuiltIn(list);
    });
    return () => {
      live = false;
    };
  }, [area]);

  const addTemplate = () => {
    const n = name.trim();
    const p = prompt.trim();
    if (n === '' || p === '') return;
    const id = customTemplateId(n);
    if ([...builtIn, ...custom].some((t) => t.id === id)) return;
    void settings.set('meetingCustomTemplates', [...custom, { id, name: n, prompt: p }]);
    setName('');
    setPrompt('');
  };

  const addTerm = () => {
    const t = term.trim();
    if (t === '' || terms.includes(t)) return;
    void settings.set('voiceCustomVocabulary', [...terms, t]);
    setTerm('');
  };

  return (
    <div className="meeting-settings">
      <section>
        <h4>Default template</h4>
        <p className="meeting-hint">Used for new meetings and notes generation.</p>
        <select aria-label="Default template" value={templateId} onChange={(event) => void settings.set('meetingTemplateId', event.target.value)}>
          {[...builtIn, ...custom].map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </section>
      <section>
        <h4>Custom templates</h4>
        <p className="meeting-hint">A template is a prompt that shapes the note structure.</p>
        <ul className="meeting-custom-templates">
          {custom.map((t) => (
            <li key={t.id}>
              <strong>{t.name}</strong>
              <span className="meeting-template-prompt">{t.prompt}</span>
              <button type="button" className="btn btn-quiet" onClick={() => void settings.set('meetingCustomTemplates', custom.filter((c) => c.id !== t.id))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
        <input aria-label="Template name" placeholder="Template name" value={name} onChange={(event) => setName(event.target.value)} />
        <textarea aria-label="Template prompt" placeholder="Prompt: what the notes should capture…" value={prompt} onChange={(event) => setPrompt(event.target.value)} />
        <button type="button" className="btn btn-secondary" onClick={addTemplate}>
          Add template
        </button>
      </section>
      <section>
        <h4>Custom vocabulary</h4>
        <p className="meeting-hint">Terms the cleanup engine should keep and spell correctly (shared with dictation).</p>
        <ul className="meeting-terms">
          {terms.map((t) => (
            <li key={t} className="meeting-term">
              {t}
              <button type="button" className="icon-button" aria-label={`Remove ${t}`} title={`Remove ${t}`} onClick={() => void settings.set('voiceCustomVocabulary', terms.filter((x) => x !== t))}>
                <Icon name="close" size={12} />
              </button>
            </li>
          ))}
        </ul>
        <input
          aria-label="Vocabulary term"
          placeholder="Add a term (e.g. Affinity)"
          value={term}
          onChange={(event) => setTerm(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') addTerm();
          }}
        />
        <button type="button" className="btn btn-secondary" onClick={addTerm}>
          Add
        </button>
      </section>
      <section>
        <h4>AI cleanup</h4>
        <p className="meeting-hint">Clean up filler and punctuation in notes and dictation.</p>
        <label className="meeting-check">
          <input type="checkbox" checked={cleanup !== false} onChange={(event) => void settings.set('voiceCleanupEnabled', event.target.checked)} />
          <span>AI cleanup</span>
        </label>
      </section>
      <section>
        <h4>Auto-detect meetings</h4>
        <p className="meeting-hint">
          Recognized call apps (Zoom, Meet, Teams, Discord, …) auto-start recording on active microphone input, after your one-time audio-permission acknowledgment. Other
          active microphone input only shows a titlebar prompt — you choose whether to record.
        </p>
        <label className="meeting-check">
          <input type="checkbox" checked={autoDetect !== false} onChange={(event) => void settings.set('meetingAutoDetectEnabled', event.target.checked)} />
          <span>Auto-detect meetings</span>
        </label>
      </section>
    </div>
  );
}
