// The editor's model fields that hold more than one input: the fallback-model chips and the owner
// fallback of Codex and provider keys.
import { useId, useState } from 'react';
import type { PrivateModel } from './modelForHires';
import { chipKey, fallbackOffers, fallbackPlaceholder, kFallbackHint, kPublishedForHiresNote, ownerFallbackTexts, withChip } from './modelChoices';

export function FallbackModelChips({
  chips,
  onChange,
  mainModel,
  catalog,
  disabled,
}: {
  chips: string[];
  onChange: (next: string[]) => void;
  mainModel: string;
  catalog: PrivateModel[];
  disabled?: boolean;
}) {
  const [typed, setTyped] = useState('');
  const listId = useId();
  const offers = fallbackOffers(catalog, mainModel, chips);
  return (
    <div className="employee-fallback-models">
      <span>Fallback models</span>
      <ul aria-label="Fallback models">
        {chips.map((chip, index) => (
          <li key={chip} className="employee-chip">
            {chip}
            <button type="button" aria-label={`Remove ${chip}`} disabled={disabled} onClick={() => onChange(chips.filter((_, at) => at !== index))}>
              ×
            </button>
          </li>
        ))}
      </ul>
      <input
        aria-label="Add a fallback model"
        value={typed}
        list={offers.length > 0 ? listId : undefined}
        placeholder={fallbackPlaceholder(chips)}
        disabled={disabled}
        onChange={(event) => {
          // A pasted "a, b" adds the finished names at once.
          const value = event.target.value;
          if (!value.includes(',')) return setTyped(value);
          const parts = value.split(',');
          onChange(parts.slice(0, -1).reduce(withChip, chips));
          setTyped(parts[parts.length - 1] ?? '');
        }}
        onKeyDown={(event) => {
          const next = chipKey(event.key, chips, typed);
          if (next === null) return;
          event.preventDefault();
          if (next.chips !== chips) onChange(next.chips);
          setTyped(next.typed);
        }}
      />
      {offers.length > 0 ? (
        <datalist id={listId}>
          {offers.map((model) => (
            <option key={model.modelId} value={model.modelId}>
              {model.label}
            </option>
          ))}
        </datalist>
      ) : null}
      <small>{kFallbackHint}</small>
    </div>
  );
}

export function OwnerFallbackField({
  provider,
  value,
  onChange,
  catalog,
  publishedForHires,
  disabled,
}: {
  provider: 'codex' | 'provider_keys';
  value: string;
  onChange: (next: string) => void;
  catalog: PrivateModel[];
  publishedForHires: boolean;
  disabled?: boolean;
}) {
  const texts = ownerFallbackTexts(provider, value.trim() !== '');
  // The stored choice stays offered while the catalog has not listed it.
  const models = value.trim() === '' || catalog.some((model) => model.modelId === value) ? catalog : [{ modelId: value, label: value, recommended: false }, ...catalog];
  return (
    <div className="employee-owner-fallback">
      <label>
        {texts.label}
        <select value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
          <option value="">No fallback</option>
          {models.map((model) => (
            <option key={model.modelId} value={model.modelId}>
              {model.label}
            </option>
          ))}
        </select>
      </label>
      <small>{texts.help}</small>
      <small>{texts.note}</small>
      {publishedForHires ? <small>{kPublishedForHiresNote}</small> : null}
    </div>
  );
}
