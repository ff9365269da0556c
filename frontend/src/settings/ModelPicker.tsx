// A searchable drop-down over the vendor's model catalog, for the Window and Editor defaults. The
// search rule and the provider labels are the chat picker's.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Listbox, ListboxOption, useListbox } from '../frame/components/Listbox';
import { Popover } from '../frame/components/Popover';
import { modelMatches, vendorLabel } from '../conversations/providerSwitch';
import type { ModelEntry } from '../providers/catalog';
import { Icon } from '../frame/icons';

export interface PickerModel {
  id: string;
  name: string;
  provider: string;
  contextWindow: number;
}

// The catalog the chat screens share, at most five minutes old.
export type LoadCatalog = () => Promise<readonly ModelEntry[]>;

type Catalog = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ready'; models: PickerModel[] };

export function ModelPicker(props: { value: string; onChange: (id: string) => void; placeholder?: string; loadCatalog: LoadCatalog }) {
  const { value, onChange, placeholder, loadCatalog } = props;
  const [catalog, setCatalog] = useState<Catalog>({ kind: 'loading' });
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);

  const load = useCallback(() => {
    setCatalog({ kind: 'loading' });
    void (async () => {
      try {
        const models = await loadCatalog();
        if (models.length === 0) throw new Error('the model catalog has no chat model');
        setCatalog({
          kind: 'ready',
          models: models.map((model) => ({ id: model.id, name: model.name, provider: vendorLabel(model.id), contextWindow: model.contextWindow })),
        });
      } catch (error) {
        console.error('Error loading models:', error);
        setCatalog({ kind: 'failed' });
      }
    })();
  }, [loadCatalog]);
  useEffect(load, [load]);

  const setOpenState = (next: boolean) => {
    setOpen(next);
    if (!next) setQuery('');
  };
  const models = catalog.kind === 'ready' ? catalog.models : [];
  const matches = models.filter((model) => modelMatches(model, query));
  const choose = (id: string) => {
    onChange(id);
    setOpenState(false);
  };
  const listbox = useListbox({
    entries: matches.map((model) => ({ value: model.id })),
    onChoose: choose,
    // Enter with nothing picked by the arrows takes the first match, as a search box does.
    enterChoosesFirst: true,
    onOtherKey: (event) => {
      if (event.key !== 'Escape') return false;
      event.preventDefault();
      setOpenState(false);
      return true;
    },
  });
  const label = models.find((model) => model.id === value)?.name ?? (value || placeholder || 'Select a model');

  return (
    <div className="settings-model-picker">
      <Popover
        open={open}
        onOpenChange={setOpenState}
        initialFocus={search}
        align="end"
        trigger={
          <button type="button" className="settings-model-picker-button" aria-expanded={open} aria-haspopup="listbox">
            {label} <Icon name={open ? 'chevronUp' : 'chevronDown'} />
          </button>
        }
      >
        <div className="settings-model-picker-list" role="dialog" aria-label="Choose a model">
          <input
            ref={search}
            type="search"
            placeholder="Search models..."
            value={query}
            aria-label="Search models"
            role="combobox"
            aria-expanded
            aria-autocomplete="list"
            {...listbox.controllerProps}
            onChange={(event) => setQuery(event.target.value)}
          />
          {catalog.kind === 'loading' ? <p className="settings-help">Loading model catalog...</p> : null}
          {catalog.kind === 'failed' ? (
            <p className="settings-error">
              Failed to load models{' '}
              <button type="button" onClick={load}>
                Retry
              </button>
            </p>
          ) : null}
          {catalog.kind === 'ready' ? (
            <>
              <p className="settings-help" data-testid="model-count">
                {matches.length} of {models.length}
              </p>
              {matches.length === 0 ? (
                <p className="settings-help">No models match "{query}"</p>
              ) : (
                <Listbox state={listbox} label="Models">
                  {matches.map((model) => (
                    <ListboxOption key={model.id} value={model.id} selected={model.id === value}>
                      <span className="model-name">{model.name}</span> <span className="settings-help">{model.provider}</span>
                    </ListboxOption>
                  ))}
                </Listbox>
              )}
            </>
          ) : null}
        </div>
      </Popover>
    </div>
  );
}
