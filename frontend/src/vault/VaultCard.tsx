// The vault card of the Passwords section: the locked view (unlock, or create the vault) and the
// unlocked view (recovery key notice, vault header, new-vault form, entries and the entry editor).
// It holds no key material; it draws the vault store and calls its operations.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Badge, Button } from '../frame/components/Button';
import { AlertDialog } from '../frame/components/Dialog';
import { Listbox, ListboxOption, useListbox } from '../frame/components/Listbox';
import { Icon } from '../frame/icons';
import { isValidEnvName, kServiceCatalog } from './serviceCatalog';
import { estimatePasswordBits, kMinPasswordBits, kMinPasswordLength, setupProblem } from './strength';
import type { VaultEntrySummary, VaultField } from './vaultApi';
import { kPlainListLimit, kSearchResultLimit, searchEntries } from './vaultSearch';
import { kNoVaultsMessage, kRecoveryKeyLeaveText, selectedVault, type VaultStore } from './vaultStore';

export const isErrorMessage = (message: string) => /could not|incorrect/.test(message.toLowerCase());
const namesUninitialisedAccount = (message: string) => /account not initialized|setup required|404/.test(message.toLowerCase());

function Message({ text, testId }: { text: string; testId?: string }) {
  const error = isErrorMessage(text);
  return (
    <div className={error ? 'vault-message vault-message-error' : 'vault-message'} role={error ? 'alert' : 'status'} data-testid={testId}>
      {text}
    </div>
  );
}

function RecoveryNotice({ recoveryKey, onSaved }: { recoveryKey: string; onSaved: () => void }) {
  const [copied, setCopied] = useState(false);
  const key = useRef<HTMLElement>(null);
  useEffect(() => setCopied(false), [recoveryKey]);
  // Shown once, above a form the user was just below: brought into sight and given the focus, so
  // neither the eye nor a screen reader misses it.
  useEffect(() => {
    key.current?.scrollIntoView({ block: 'center' });
    key.current?.focus({ preventScroll: true });
  }, [recoveryKey]);
  return (
    <section className="vault-recovery" aria-label="Recovery key">
      <h4>Save your recovery key</h4>
      <p>This is the only way back into your vault if you forget your password. Store it somewhere safe; it will not be shown again.</p>
      <code className="vault-recovery-key" data-testid="passwords-recovery-key" ref={key} tabIndex={-1} aria-label={`Recovery key ${recoveryKey}`}>
        {recoveryKey}
      </code>
      <div className="vault-row">
        <Button
          icon="copy"
          onClick={() => {
            navigator.clipboard.writeText(recoveryKey).then(
              () => setCopied(true),
              () => setCopied(false),
            );
          }}
        >
          {copied ? 'Copied' : 'Copy'}
        </Button>
        <Button variant="primary" onClick={onSaved}>
          I have saved it
        </Button>
      </div>
    </section>
  );
}

function PasswordInput({ id, label, value, onChange, shown, onToggle, autoComplete }: {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  shown: boolean;
  onToggle?: () => void;
  autoComplete: 'current-password' | 'new-password';
}) {
  return (
    <label className="vault-field" htmlFor={id}>
      <span>{label}</span>
      <span className="vault-row">
        <input id={id} type={shown ? 'text' : 'password'} autoComplete={autoComplete} value={value} onChange={(event) => onChange(event.target.value)} />
        {onToggle !== undefined ? (
          <button type="button" className="vault-eye icon-button" aria-label={shown ? 'Hide password' : 'Show password'} title={shown ? 'Hide password' : 'Show password'} onClick={onToggle}>
            <Icon name={shown ? 'eyeOff' : 'eye'} />
          </button>
        ) : null}
      </span>
    </label>
  );
}

function LockedView({ store }: { store: VaultStore }) {
  const message = useStore(store, (state) => state.message);
  const busy = useStore(store, (state) => state.busy);
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  const account = useStore(store, (state) => state.account);
  const accountProblem = useStore(store, (state) => state.accountProblem);
  const [mode, setMode] = useState<'unlock' | 'create'>(account === 'none' ? 'create' : 'unlock');
  // The service's answer picks the first view: no vault yet is the first setup.
  useEffect(() => {
    if (account === 'none' && recoveryKey === null) setMode('create');
    else if (account === 'exists') setMode('unlock');
  }, [account, recoveryKey]);
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [vaultName, setVaultName] = useState('Personal');
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (message !== null && namesUninitialisedAccount(message) && recoveryKey === null) setMode('create');
  }, [message, recoveryKey]);
  // A held key means the account exists: unlock it, and never offer a second setup meanwhile.
  useEffect(() => {
    if (recoveryKey !== null) setMode('unlock');
  }, [recoveryKey]);
  const shownMode = recoveryKey !== null ? 'unlock' : mode;
  const problem = setupProblem({ busy, password, confirmation });
  const bits = estimatePasswordBits(password);
  if (account === 'checking' && recoveryKey === null) {
    return (
      <div className="vault-locked">
        <Icon name="lock" size={28} />
        <p className="vault-hint" role="status" data-testid="passwords-account-checking">
          Looking for your vault…
        </p>
      </div>
    );
  }
  return (
    <div className="vault-locked">
      {shownMode === 'unlock' ? (
        <>
          <Icon name="lock" size={28} />
          <div className="vault-eyebrow">Vault sealed</div>
          <h3>Unlock Tavro Passwords</h3>
          <p>Enter your vault password to manage credential entries for this desktop session.</p>
        </>
      ) : (
        <>
          <Icon name="shield" size={28} />
          <div className="vault-eyebrow">New vault</div>
          <h3>Create your vault</h3>
          <p>We could not find a vault for your account. Set a vault password to create your first encrypted vault; you will get a one-time recovery key.</p>
        </>
      )}
      {recoveryKey !== null ? <RecoveryNotice recoveryKey={recoveryKey} onSaved={() => store.getState().acknowledgeRecoveryKey()} /> : null}
      {message !== null ? <Message text={message} /> : null}
      {message === null && shownMode === 'unlock' && accountProblem !== null ? <Message text={accountProblem} testId="passwords-account-problem" /> : null}
      {shownMode === 'unlock' ? (
        <form
          className="vault-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (password === '') return;
            const typed = password;
            setPassword('');
            void store.getState().unlock(typed);
          }}
        >
          <PasswordInput id="vault-password" label="Vault password" value={password} onChange={setPassword} shown={shown} onToggle={() => setShown(!shown)} autoComplete="current-password" />
          <Button type="submit" variant="primary" icon="key" disabled={busy || password === ''}>
            {busy ? 'Unlocking vault...' : 'Unlock vault'}
          </Button>
        </form>
      ) : (
        <form
          className="vault-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (problem !== null) return;
            const request = { masterPassword: password, displayName, vaultName };
            setPassword('');
            setConfirmation('');
            void store.getState().setup(request);
          }}
        >
          <button
            type="button"
            className="vault-link"
            onClick={() => {
              setMode('unlock');
              setPassword('');
              setConfirmation('');
            }}
          >
            Already have a vault? Unlock instead
          </button>
          <label className="vault-field">
            <span>Display name</span>
            <input placeholder="Desktop" value={displayName} onChange={(event) => setDisplayName(event.target.value)} />
          </label>
          <label className="vault-field">
            <span>Vault name</span>
            <input value={vaultName} onChange={(event) => setVaultName(event.target.value)} />
          </label>
          <PasswordInput id="vault-new-password" label="Vault password" value={password} onChange={setPassword} shown={shown} onToggle={() => setShown(!shown)} autoComplete="new-password" />
          <PasswordInput id="vault-confirm-password" label="Confirm password" value={confirmation} onChange={setConfirmation} shown={shown} autoComplete="new-password" />
          {password !== '' && password.length < kMinPasswordLength ? <p className="vault-hint">Use at least 8 characters.</p> : null}
          {password.length >= kMinPasswordLength && bits < kMinPasswordBits ? <p className="vault-hint">Use a stronger password ({bits} estimated bits).</p> : null}
          {confirmation !== '' && confirmation !== password ? <p className="vault-hint">Passwords do not match yet.</p> : null}
          <Button type="submit" variant="primary" icon="shield" disabled={problem !== null} title={problem ?? undefined}>
            {busy ? 'Encrypting...' : 'Create vault'}
          </Button>
        </form>
      )}
      <p className="vault-foot">
        <Icon name="lock" size={12} /> End-to-end encrypted. Your password is derived locally; Tavro never sees it.
      </p>
    </div>
  );
}

const kindLabel = (kind: string) => kind.replace(/_/g, ' ');

function EntryList({ store, entries }: { store: VaultStore; entries: VaultEntrySummary[] }) {
  const opened = useStore(store, (state) => state.openedEntry);
  const selectedId = useStore(store, (state) => state.selectedVaultId);
  const [query, setQuery] = useState('');
  const found = useMemo(() => searchEntries(entries, query), [entries, query]);
  const matches = found.matches;
  const open = (entry: VaultEntrySummary) => {
    setQuery(entry.title);
    listbox.setActive(null);
    void store.getState().openEntry(entry);
  };
  // The highlight starts on the first match, goes round, follows the pointer and is kept by id.
  const listbox = useListbox({
    entries: matches.map((entry) => ({ value: entry.itemId })),
    wrap: true,
    activeFirst: true,
    hoverActivates: true,
    ids: { list: 'passwords-vault-search-results', option: (itemId) => `passwords-vault-option-${itemId}` },
    onChoose: (itemId) => {
      const entry = matches.find((each) => each.itemId === itemId);
      if (entry !== undefined) open(entry);
    },
    onOtherKey: (event) => {
      if (event.key !== 'Escape' || query === '') return false;
      event.preventDefault();
      event.stopPropagation();
      setQuery('');
      listbox.setActive(null);
      return true;
    },
  });
  const { setActive } = listbox;
  useEffect(() => {
    setQuery('');
    setActive(null);
  }, [selectedId, setActive]);
  if (entries.length === 0) return <p className="vault-empty">No entries yet. Create your first credential to store it in this vault.</p>;
  if (entries.length <= kPlainListLimit) {
    return (
      <ul className="vault-entries">
        {entries.map((entry) => (
          <li key={entry.itemId}>
            <button type="button" className="vault-entry" aria-current={opened?.itemId === entry.itemId ? 'true' : undefined} onClick={() => void store.getState().openEntry(entry)}>
              <span className="vault-entry-title">{entry.title}</span>
              <span className="vault-entry-kind">
                {kindLabel(entry.itemKind)}
                {entry.decryptError === true ? ' · needs attention' : ''}
              </span>
            </button>
          </li>
        ))}
      </ul>
    );
  }
  const trimmed = query.trim();
  return (
    <div className="vault-search">
      <label className="vault-hidden" htmlFor="passwords-vault-search">
        Search vault entries
      </label>
      <input
        id="passwords-vault-search"
        data-testid="passwords-vault-search"
        role="combobox"
        aria-expanded={matches.length > 0}
        {...listbox.controllerProps}
        placeholder={`Search ${entries.length.toLocaleString()} entries`}
        value={query}
        onChange={(event) => {
          setQuery(event.target.value);
          listbox.setActive(null);
        }}
      />
      {trimmed === '' ? (
        <p className="vault-hint">Type to search by entry title, type, or tag. Large vaults stay fast by showing only matching entries.</p>
      ) : matches.length === 0 ? (
        <p className="vault-hint">No entries match “{trimmed}”.</p>
      ) : (
        <>
          <p className="vault-hint">
            {found.total} {found.total === 1 ? 'match' : 'matches'}
            {found.total > kSearchResultLimit ? ` · Showing first ${kSearchResultLimit}` : ''}
          </p>
          <Listbox state={listbox} label="Matching vault entries" className="vault-entries">
            {matches.map((entry) => (
              <ListboxOption
                key={entry.itemId}
                value={entry.itemId}
                selected={opened?.itemId === entry.itemId}
                className={listbox.active === entry.itemId ? 'vault-entry vault-entry-highlight' : 'vault-entry'}
              >
                <span className="vault-entry-title">{entry.title}</span>
                <span className="vault-entry-kind">
                  {kindLabel(entry.itemKind)}
                  {entry.tags.length > 0 ? ` · ${entry.tags.join(', ')}` : ''}
                  {entry.decryptError === true ? ' · needs attention' : ''}
                </span>
              </ListboxOption>
            ))}
          </Listbox>
        </>
      )}
    </div>
  );
}

interface EditorState {
  itemId: string | null;
  title: string;
  rows: VaultField[];
  template: string;
}

// The first failing rule of the entry editor, or null.
export function saveProblem(input: {
  unlocked: boolean;
  writable: boolean;
  busy: boolean;
  editable: boolean;
  variableMode: boolean;
  title: string;
  rows: VaultField[];
}): string | null {
  if (!input.unlocked) return 'Unlock your vault first';
  if (!input.writable) return 'Select a writable vault';
  if (input.busy) return 'Vault is busy';
  if (!input.editable) return 'Only login and API credential entries can be edited here';
  if (input.title.trim() === '') return 'Add a title';
  const named = input.rows.filter((row) => row.name.trim() !== '');
  if (named.length === 0) return 'Add at least one field';
  if (input.variableMode && named.some((row) => !isValidEnvName(row.name))) return 'Field names must be valid env vars';
  const normalised = named.map((row) => (input.variableMode ? row.name.trim().toUpperCase() : row.name.trim()).toLowerCase());
  if (new Set(normalised).size !== normalised.length) return 'Field names must be unique';
  if (named.some((row) => row.value.trim() === '')) return 'Fill in every field value';
  return null;
}

function EntryEditor({ store, editor, setEditor }: { store: VaultStore; editor: EditorState; setEditor: (next: EditorState) => void }) {
  const opened = useStore(store, (state) => state.openedEntry);
  const busy = useStore(store, (state) => state.busy);
  const message = useStore(store, (state) => state.message);
  const vault = useStore(store, selectedVault);
  const [showValues, setShowValues] = useState(false);
  const kind = editor.itemId !== null ? (opened?.itemKind ?? 'api_credential') : 'api_credential';
  const editable = editor.itemId === null || kind === 'api_credential' || kind === 'login';
  const variableMode = editor.itemId === null || kind === 'api_credential';
  const problem = saveProblem({ unlocked: true, writable: vault?.writable === true, busy, editable, variableMode, title: editor.title, rows: editor.rows });
  const setRow = (index: number, row: VaultField) => setEditor({ ...editor, rows: editor.rows.map((current, at) => (at === index ? row : current)) });
  return (
    <form
      className="vault-editor"
      onSubmit={(event) => {
        event.preventDefault();
        if (problem !== null) return;
        const fields = editor.rows
          .filter((row) => row.name.trim() !== '')
          .map((row) => ({ name: variableMode ? row.name.trim().toUpperCase() : row.name.trim(), value: row.value }));
        void store.getState().saveEntry({ itemId: editor.itemId, title: editor.title.trim(), fields });
      }}
    >
      <h4>{editor.itemId !== null ? 'Edit vault entry' : 'New vault entry'}</h4>
      <p className="vault-hint">Stored encrypted in {vault?.name ?? 'your vault'}.</p>
      <label className="vault-field">
        <span>Entry title</span>
        <input placeholder="Credential name" value={editor.title} readOnly={!editable} onChange={(event) => setEditor({ ...editor, title: event.target.value })} />
      </label>
      {editor.itemId === null ? (
        <label className="vault-field">
          <span>Start from</span>
          <select
            value={editor.template}
            onChange={(event) => {
              const service = kServiceCatalog.find((row) => row.id === event.target.value);
              if (service === undefined) {
                setEditor({ ...editor, template: '', rows: [{ name: '', value: '' }] });
                return;
              }
              setEditor({
                ...editor,
                template: service.id,
                title: editor.title.trim() === '' ? `${service.name} credential` : editor.title,
                rows: service.defaultVariables.map((name) => ({ name, value: '' })),
              });
            }}
          >
            <option value="">Custom (blank fields)</option>
            {kServiceCatalog.map((service) => (
              <option key={service.id} value={service.id}>
                {service.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <div className="vault-row vault-fields-head">
        <span>Fields</span>
        <label>
          <input type="checkbox" role="switch" checked={showValues} onChange={(event) => setShowValues(event.target.checked)} />
          {showValues ? 'Hide values' : 'Show values'}
        </label>
      </div>
      <div className="vault-row vault-fields-columns">
        <span>Variable</span>
        <span>Value</span>
      </div>
      {editor.rows.map((row, index) => (
        <div className="vault-row vault-field-row" key={index}>
          <input
            aria-label="Field name"
            className={variableMode ? 'vault-variable' : undefined}
            placeholder={variableMode ? 'ENV_NAME' : 'field name'}
            value={row.name}
            readOnly={!editable}
            onChange={(event) => setRow(index, { ...row, name: event.target.value })}
          />
          {showValues ? (
            <textarea aria-label="Field value" className="vault-value" spellCheck={false} placeholder="value" value={row.value} readOnly={!editable} onChange={(event) => setRow(index, { ...row, value: event.target.value })} />
          ) : (
            <input aria-label="Field value" type="password" placeholder="value" value={row.value} readOnly={!editable} onChange={(event) => setRow(index, { ...row, value: event.target.value })} />
          )}
          <button
            type="button"
            aria-label="Remove field"
            disabled={!editable || editor.rows.length <= 1}
            className="icon-button"
            title="Remove field"
            onClick={() => setEditor({ ...editor, rows: editor.rows.filter((_, at) => at !== index) })}
          >
            <Icon name="close" />
          </button>
        </div>
      ))}
      <Button icon="plus" disabled={!editable} onClick={() => setEditor({ ...editor, rows: [...editor.rows, { name: '', value: '' }] })}>
        Add field
      </Button>
      {message !== null ? <Message text={message} /> : null}
      <Button type="submit" variant="primary" disabled={problem !== null} title={problem ?? undefined}>
        {busy ? 'Saving...' : editor.itemId !== null ? 'Save changes' : 'Save entry'}
      </Button>
    </form>
  );
}

// Lock; with a recovery key on screen, only after the user confirms leaving it unsaved.
function LockButton({ store }: { store: VaultStore }) {
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  const [asking, setAsking] = useState(false);
  return (
    <>
      <Button icon="lock" onClick={() => (recoveryKey !== null ? setAsking(true) : void store.getState().lock())}>
        Lock
      </Button>
      {asking ? (
        <AlertDialog title="Lock without saving the recovery key?" onClose={() => setAsking(false)}>
          <p>{kRecoveryKeyLeaveText}</p>
          <div className="vault-row">
            <Button onClick={() => setAsking(false)}>Stay</Button>
            <Button
              variant="primary"
              onClick={() => {
                setAsking(false);
                void store.getState().lock();
              }}
            >
              Lock anyway
            </Button>
          </div>
        </AlertDialog>
      ) : null}
    </>
  );
}

// One line on whether the hosted agent shares the vaults; a changed key may be trusted after a question.
function AgentAccessLine({ store }: { store: VaultStore }) {
  const agent = useStore(store, (state) => state.agent);
  const busy = useStore(store, (state) => state.busy);
  const [asking, setAsking] = useState(false);
  if (agent.kind === 'shared') {
    return (
      <p className="vault-hint" data-testid="passwords-agent-access">
        The hosted Desktop MCP agent can read and write your vaults (agent {agent.identityId}).
      </p>
    );
  }
  if (agent.kind === 'none') {
    return (
      <p className="vault-hint" data-testid="passwords-agent-access">
        The hosted Desktop MCP agent has no access to your vaults this session.
      </p>
    );
  }
  return (
    <div className="vault-message vault-message-error" role="alert" data-testid="passwords-agent-access">
      <span>{agent.message}.</span>
      {agent.keyChanged ? (
        <Button disabled={busy} onClick={() => setAsking(true)}>
          Trust the new agent key
        </Button>
      ) : null}
      {asking ? (
        <AlertDialog title="Trust the new agent key?" onClose={() => setAsking(false)}>
          <p>
            Only do this if you know the agent's key was replaced at Tavro Passwords. The key kept for this account is forgotten, and the next unlock gives your
            vaults to the key the service names then.
          </p>
          <div className="vault-row">
            <Button onClick={() => setAsking(false)}>Cancel</Button>
            <Button
              variant="primary"
              onClick={() => {
                setAsking(false);
                void store.getState().trustNewAgentKey();
              }}
            >
              Trust the new key
            </Button>
          </div>
        </AlertDialog>
      ) : null}
    </div>
  );
}

// An open session whose account has no vault: nothing to list, but the session holds keys, so Lock.
function NoVaultView({ store }: { store: VaultStore }) {
  const message = useStore(store, (state) => state.message);
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  return (
    <div className="vault-unlocked">
      {recoveryKey !== null ? <RecoveryNotice recoveryKey={recoveryKey} onSaved={() => store.getState().acknowledgeRecoveryKey()} /> : null}
      <header className="vault-header">
        <div>
          <h3>Tavro Passwords</h3>
          <p className="vault-hint">{kNoVaultsMessage}</p>
        </div>
        <div className="vault-row">
          <LockButton store={store} />
        </div>
      </header>
      <AgentAccessLine store={store} />
      {message !== null && message !== kNoVaultsMessage ? <Message text={message} testId="passwords-vault-message" /> : null}
    </div>
  );
}

function UnlockedView({ store }: { store: VaultStore }) {
  const vaults = useStore(store, (state) => state.vaults);
  const selectedId = useStore(store, (state) => state.selectedVaultId);
  const vault = useStore(store, selectedVault);
  const entries = useStore(store, (state) => state.entries);
  const opened = useStore(store, (state) => state.openedEntry);
  const busy = useStore(store, (state) => state.busy);
  const message = useStore(store, (state) => state.message);
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [creating, setCreating] = useState<{ name: string; description: string } | null>(null);
  const editedId = useRef<string | null>(null);
  editedId.current = editor?.itemId ?? null;

  useEffect(() => {
    if (opened !== null) setEditor({ itemId: opened.itemId, title: opened.title, rows: opened.fields.map((field) => ({ ...field })), template: '' });
    else if (editedId.current !== null) setEditor(null);
  }, [opened]);
  useEffect(() => setEditor(null), [selectedId]);

  // The entries shown are the count: the unlock's number is stale after the first save.
  const count = entries.length;
  return (
    <div className="vault-unlocked">
      {recoveryKey !== null ? <RecoveryNotice recoveryKey={recoveryKey} onSaved={() => store.getState().acknowledgeRecoveryKey()} /> : null}
      <header className="vault-header">
        <div>
          <h3>
            {vault?.name ?? 'Vault'} {vault !== null && !vault.writable ? <Badge>read only</Badge> : null}
          </h3>
          <p className="vault-hint">
            {count} {count === 1 ? 'entry' : 'entries'} · unlocked this session
          </p>
        </div>
        <div className="vault-row">
          {vaults.length > 1 ? (
            <select aria-label="Vault" value={selectedId} onChange={(event) => void store.getState().selectVault(event.target.value)}>
              {vaults.map((item) => (
                <option key={item.vaultId} value={item.vaultId}>
                  {item.name}
                  {item.writable ? '' : ' (read only)'}
                </option>
              ))}
            </select>
          ) : null}
          <Button icon="plus" onClick={() => setCreating(creating === null ? { name: '', description: '' } : null)}>
            New vault
          </Button>
          <LockButton store={store} />
        </div>
      </header>
      <AgentAccessLine store={store} />
      {creating !== null ? (
        <form
          className="vault-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (busy || creating.name.trim() === '') return;
            const description = creating.description.trim();
            void store
              .getState()
              .createVault(description === '' ? { name: creating.name.trim() } : { name: creating.name.trim(), description })
              .then((ok) => {
                if (ok) setCreating(null);
              });
          }}
        >
          <label className="vault-field">
            <span>Vault name</span>
            <input placeholder="Work credentials" value={creating.name} onChange={(event) => setCreating({ ...creating, name: event.target.value })} />
          </label>
          <label className="vault-field">
            <span>Description (optional)</span>
            <input placeholder="What lives in this vault" value={creating.description} onChange={(event) => setCreating({ ...creating, description: event.target.value })} />
          </label>
          <div className="vault-row">
            <Button onClick={() => setCreating(null)}>Cancel</Button>
            <Button type="submit" variant="primary" disabled={busy || creating.name.trim() === ''}>
              {busy ? 'Creating...' : 'Create vault'}
            </Button>
          </div>
        </form>
      ) : null}
      {message !== null && editor === null ? <Message text={message} testId="passwords-vault-message" /> : null}
      <div className="vault-columns">
        <div className="vault-column">
          <Button icon="plus" disabled={vault?.writable !== true} onClick={() => setEditor({ itemId: null, title: '', rows: [{ name: '', value: '' }], template: '' })}>
            New entry
          </Button>
          <EntryList store={store} entries={entries} />
        </div>
        <div className="vault-column">
          {editor !== null ? (
            <EntryEditor store={store} editor={editor} setEditor={setEditor} />
          ) : (
            <p className="vault-hint">
              {entries.length > 0 ? 'Select an entry to view or edit it.' : 'This vault has no entries yet.'} Use <strong>+ New entry</strong> to add a credential.
            </p>
          )}
        </div>
      </div>
    </div>
  );
}

export function VaultCard({ store }: { store: VaultStore }) {
  const unlocked = useStore(store, (state) => state.unlocked);
  const withVaults = useStore(store, (state) => state.vaults.length > 0);
  if (!unlocked) return <LockedView store={store} />;
  return withVaults ? <UnlockedView store={store} /> : <NoVaultView store={store} />;
}
