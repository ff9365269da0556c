// The employee editor: a new employee's identity, mode, instruction files and model, validated in
// the editor's order and deployed; an existing one's changed members saved as managed mutations.
// A model change that needs a reviewed credential continues in the model-credential setup.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Dialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { defaultSelection, type ModelSelection } from './modelConnection';
import type { EmployeeDetail } from './employeeService';
import { approvalClass, editSavePlan, runEditSave, type EditableEmployee, type EditorLimits } from './editorSave';
import { ModelCredentialPanel } from './ModelCredentialPanel';
import { ToolAccessSection, type LiveCatalogEntry } from './ToolAccessSection';
import { deploymentReview } from './deploymentReview';
import { editedMemoryPolicy, initialMemoryMembers, type MemoryMembers } from './memoryPresets';
import { kProviderKeyLabels, needsAddress, needsPrices, providerKeyChanged, providerKeyDraftOf, providerKeyMethod, providerKeyRule, type ProviderKeyDraft } from './providerKeys';
import { publisherActionsRule, skillSpecPublishers, type ToolRef } from './toolAccess';
import {
  credentialLabel,
  credentialListBlock,
  movedUp,
  readModelCredentialProposal,
  resumeText,
  type AuthMethod,
  type CredentialOperation,
  type CredentialProposal,
  type SetupRequest,
} from './modelCredentialSetup';
import { credentialFlows } from './credentialFlows';
import {
  deployBody,
  editedCapabilityPolicy,
  firstFailure,
  importFiles,
  instructionEntries,
  kDefaultLimits,
  kDefaultMemoryPolicy,
  newEmployeeCapabilityPolicy,
  kInstructionFiles,
  modelConfigError,
  skillsOn,
  skillText,
  slugOf,
  type Bundle,
  type ImportFile,
  type InstructionEntry,
  type InstructionKind,
  type ResourceEntry,
} from './editorDraft';
import { createModelForHires, type PrivateCatalog } from './modelForHires';
import {
  canRotate,
  catalogRule,
  catalogStatus,
  credentialLine,
  kCredentialReferenceHint,
  kEmployeeProviders,
  kModelConfigExample,
  kModelConfigHint,
  kOpenAiTermsUrl,
  kSoonTooltip,
  modelConfigOf,
  modelConfigText,
  modelIdHint,
  modelIdPlaceholder,
  providerAccepted,
  providerLabel,
  providerNote,
  reviewedCredential,
  suggestedModel,
  unacceptedRule,
  usesCredentialReference,
  type CatalogState,
} from './modelChoices';
import { FallbackModelChips, OwnerFallbackField } from './EmployeeModelFields';
import { droppedEntries, walkDropped } from './instructionDrop';
import './employees.css';

const kModes: Array<['always_on' | 'cron' | 'job', string, string]> = [
  ['always_on', 'On-call', 'Always available, you converse'],
  ['cron', 'Scheduled', 'Runs on a cron schedule'],
  ['job', 'On-demand', 'Manual trigger only'],
];

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

type CodexAuth = 'chatgpt_subscription' | 'api_key' | null;
const credentialed = reviewedCredential;
// The providers whose model the private catalog serves or falls back to.
const usesPrivateCatalog = (provider: string) => provider === 'tavro_private_models' || credentialed(provider);

type Json = Record<string, unknown>;
const kHighlightMs = 1_600;
// Each file is read only once the import's limits have let it through.
const lazyFile = (file: File, path: string): ImportFile => ({ path, size: file.size, type: file.type, read: async () => new Uint8Array(await file.arrayBuffer()) });
// The file input's directory mode, which React's attribute types do not name.
const kDirectoryPicker: Record<string, string> = { webkitdirectory: '', directory: '' };
// The optional instruction editors: kind, file, hint and placeholder.
const kOptionalFiles: Array<[InstructionKind, string, string, string]> = [
  ['identity', 'IDENTITY.md', '(optional)', 'Identity, voice, professional background.'],
  ['soul', 'SOUL.md', '(optional)', 'Values, decision philosophy, deeper convictions.'],
  ['agents', 'AGENTS.md', '(optional - operating discipline)', 'Tool discipline, memory discipline, scope rules. e.g. Only call publisher_request after a topic_lookup.'],
  ['user', 'USER.md', '(optional - operator context)', 'Timezone, preferences, access boundaries, and persistent operator context.'],
  ['tools', 'TOOLS.md', '(optional - tool usage guide)', 'When and how to use each declared tool. Complements the tool presets above.'],
  ['memory', 'MEMORY.md', '(optional - memory policy)', "What to remember, when to write, in what format. e.g. Persist user preferences after each turn under key 'pref:{topic}'."],
  [
    'heartbeat',
    'HEARTBEAT.md',
    '(optional - stored for scheduled or heartbeat-capable runs)',
    'Steps to execute on each scheduled run. e.g. 1. Check the calendar. 2. Summarize anything new. 3. Email if something needs attention.',
  ],
  ['eval', 'EVAL.md', '(optional - packaged eval cases)', 'Smoke or safety eval cases to package with this employee. Eval files are stored with the employee but omitted from the runtime prompt.'],
];
const kLimitFields: Array<[keyof EditorLimits, string]> = [
  ['maxIterations', 'Max iterations'],
  ['maxToolCallsPerRun', 'Max tool calls/run'],
  ['maxTimeoutSeconds', 'Timeout (sec)'],
  ['maxToolOutputChars', 'Max tool output chars'],
  ['contextBudgetTokens', 'Context budget tokens'],
];
// An existing employee runs code only when its stored policy says so.
const codeExecutionOn = (policy: unknown) => isJson(policy) && isJson(policy.code_execution) && policy.code_execution.enabled === true;
const decodeBase64 = (text: string) => {
  try {
    return new TextDecoder().decode(Uint8Array.from(atob(text), (char) => char.charCodeAt(0)));
  } catch {
    return '';
  }
};
const isJson = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const count = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// Each instruction kind's first entry with content, as the editor shows it.
function sectionsOf(instructions: unknown[]): Partial<Record<InstructionKind, string>> {
  const sections: Partial<Record<InstructionKind, string>> = {};
  const kinds = new Set(kInstructionFiles.map(([kind]) => kind));
  for (const raw of instructions) {
    if (!isJson(raw) || typeof raw.kind !== 'string' || typeof raw.content !== 'string' || raw.content.trim() === '') continue;
    const kind = raw.kind as InstructionKind;
    if (!kinds.has(kind) || sections[kind] !== undefined) continue;
    sections[kind] = kind === 'skill' ? skillText(raw.content) : raw.content.trim();
  }
  return sections;
}

function limitsOf(managed: Json | null): EditorLimits {
  const stored = isJson(managed?.workload_limits) ? managed.workload_limits : {};
  return {
    maxIterations: count(stored.max_iterations, kDefaultLimits.maxIterations),
    maxToolCallsPerRun: count(stored.max_tool_calls_per_run, kDefaultLimits.maxToolCallsPerRun),
    maxTimeoutSeconds: count(stored.max_timeout_seconds, kDefaultLimits.maxTimeoutSeconds),
    maxToolOutputChars: count(stored.max_tool_output_chars, kDefaultLimits.maxToolOutputChars),
    contextBudgetTokens: count(stored.context_budget_tokens, kDefaultLimits.contextBudgetTokens),
  };
}

// The stored employee as the save compares it.
export function editableOf(employee: EmployeeDetail): EditableEmployee {
  const managed = employee.managed;
  return {
    name: employee.name,
    mode: employee.mode,
    cronSchedule: employee.cronSchedule,
    cronTimezone: employee.cronTimezone,
    modelPolicy: employee.modelPolicy ?? 'deep',
    model: employee.model,
    toolPresets: employee.toolPresets.length > 0 ? employee.toolPresets : ['live_data'],
    toolRefs: employee.toolRefs,
    memoryPolicy: managed?.memory_policy ?? null,
    capabilityPolicy: managed?.capability_policy ?? null,
    approvalPolicy: employee.approvalPolicy ?? 'allow_mutations',
    limits: limitsOf(managed),
    bundle: { instructions: employee.bundle.instructions as InstructionEntry[], assets: employee.bundle.assets as ResourceEntry[] },
  };
}

// The model selection of the draft: the stored one while its provider stays, else a fresh one
// that keeps the fallback models and the model config.
export function draftSelection(stored: ModelSelection, provider: string, auth: CodexAuth, modelId: string, credentialRef = ''): ModelSelection {
  const id = modelId.trim() === '' ? null : modelId.trim();
  const reference = credentialRef.trim() === '' ? null : credentialRef.trim();
  if (provider === stored.provider) {
    return {
      ...stored,
      modelId: id,
      credentialKind: provider === 'codex' ? auth : stored.credentialKind,
      ...(usesCredentialReference(provider) ? { credentialRef: reference } : {}),
    };
  }
  return {
    ...defaultSelection(id),
    provider,
    credentialRef: usesCredentialReference(provider) ? reference : null,
    credentialKind: provider === 'codex' ? auth : null,
    fallbackModels: stored.fallbackModels,
    modelConfig: stored.modelConfig,
  };
}

// The draft's fallback models and model config; an untouched config text keeps the stored object.
function withModelExtras(selection: ModelSelection, stored: ModelSelection, chips: string[], configText: string): ModelSelection {
  const config = configText === modelConfigText(stored.modelConfig) ? stored.modelConfig : modelConfigOf(configText);
  return { ...selection, fallbackModels: chips, modelConfig: config };
}

const kOperations: CredentialOperation[] = ['configure', 'remove', 'add_credential', 'remove_credential', 'reorder_credentials'];
const resumedOperation = (proposal: CredentialProposal): CredentialOperation =>
  kOperations.find((operation) => operation === proposal.operation) ?? 'configure';

// The model rules of the editor's order, for the providers offered here.
function modelRule(
  stored: ModelSelection,
  provider: string,
  auth: CodexAuth,
  modelId: string,
  keys: ProviderKeyDraft,
  fallbackModelId: string,
  credentialRef: string,
  catalog: CatalogState,
): string | null {
  const blank = modelId.trim() === '';
  const unaccepted = unacceptedRule(provider);
  if (unaccepted !== null) return unaccepted;
  if (provider === 'codex' && auth === null) return 'Choose how Codex authenticates (ChatGPT subscription or API key).';
  if (usesCredentialReference(provider) && credentialRef.trim() === '') return `Choose the credential reference ${providerLabel(provider)} should use.`;
  if (provider === 'codex' && blank) return 'A Codex model ID is required.';
  if (provider === 'provider_keys') {
    const rule = providerKeyRule(keys, modelId, fallbackModelId);
    if (rule !== null) return rule;
  }
  if (credentialed(stored.provider) && !credentialed(provider) && blank) return 'Choose a destination model ID before leaving Codex.';
  if (provider === 'tavro_private_models' && blank) return 'A private model ID is required.';
  if (provider === 'tavro_private_models') return catalogRule(modelId, catalog);
  return null;
}

// Codex and provider keys fall back to a Tavro Private Model; its fallback models are kept while its id stays.
function withOwnerFallback(selection: ModelSelection, stored: ModelSelection, provider: string, fallbackModelId: string): ModelSelection {
  if (!credentialed(provider)) return selection;
  const id = fallbackModelId.trim();
  const kept = stored.ownerFallback?.modelId === id ? stored.ownerFallback.fallbackModels : [];
  return { ...selection, ownerFallback: id === '' ? null : { modelId: id, fallbackModels: kept } };
}

function ProviderKeyFields({ draft, onChange }: { draft: ProviderKeyDraft; onChange: (next: ProviderKeyDraft) => void }) {
  const price = (key: keyof ProviderKeyDraft['prices'], label: string) => (
    <label>
      {label}
      <input inputMode="decimal" value={draft.prices[key]} placeholder="0.00" onChange={(event) => onChange({ ...draft, prices: { ...draft.prices, [key]: event.target.value } })} />
    </label>
  );
  return (
    <fieldset>
      <legend>Provider key</legend>
      <label>
        Key provider
        <select value={draft.provider} onChange={(event) => onChange({ ...draft, provider: event.target.value })}>
          {kProviderKeyLabels.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {needsAddress(draft.provider) ? (
        <label>
          Provider address (HTTPS)
          <input value={draft.address} placeholder="https://" onChange={(event) => onChange({ ...draft, address: event.target.value })} />
        </label>
      ) : null}
      {needsPrices(draft.provider) ? (
        <fieldset>
          <legend>Prices, in dollars per million tokens</legend>
          {price('input', 'Input')}
          {price('cached', 'Cached input')}
          {price('output', 'Output')}
        </fieldset>
      ) : null}
      <small>The key is added through a reviewed approval in hosted Tavro Passwords; the page never sees it.</small>
    </fieldset>
  );
}

// The setup flow of the current request, made once per request and closed with the editor.
function useSetup(area: EmployeesArea, request: SetupRequest | null, onVerified: () => void) {
  const verified = useRef(onVerified);
  verified.current = onVerified;
  const setup = useMemo(() => (request === null ? null : credentialFlows(area).modelCredentialSetup(request, () => verified.current())), [area, request]);
  useEffect(() => () => setup?.close(), [setup]);
  return [setup] as const;
}

export function EmployeeEditor({
  area,
  onClose,
  onSaved,
  onLeftPending,
  employee,
  initialFocus,
  publishedForHires = false,
}: {
  area: EmployeesArea;
  onClose: () => void;
  onSaved?: (id: string) => void;
  // The editor was closed while a sent change's action was still pending: the text to show for it.
  onLeftPending?: (text: string) => void;
  // An existing employee opens the editor in edit mode.
  employee?: EmployeeDetail;
  // "publishers" opens on the tool access, scrolled into view and highlighted for a moment.
  initialFocus?: 'publishers';
  // The employee is a published template's: its hires run the model for hires, not this one.
  publishedForHires?: boolean;
}) {
  const editing = employee !== undefined;
  const stored = employee === undefined ? null : editableOf(employee);
  const storedModel = employee?.model ?? defaultSelection(null);
  const [name, setName] = useState(employee?.name ?? '');
  const [slug, setSlug] = useState(employee?.slug ?? '');
  const [slugEdited, setSlugEdited] = useState(false);
  const [mode, setMode] = useState<'always_on' | 'cron' | 'job'>(employee?.mode ?? 'always_on');
  const [cron, setCron] = useState(employee?.cronSchedule ?? '0 * * * *');
  const [sections, setSections] = useState<Partial<Record<InstructionKind, string>>>(() => (employee === undefined ? {} : sectionsOf(employee.bundle.instructions)));
  const [resources, setResources] = useState<ResourceEntry[]>(() => (stored === null ? [] : stored.bundle.assets));
  const [provider, setProvider] = useState(storedModel.provider);
  const [codexAuth, setCodexAuth] = useState<CodexAuth>(storedModel.provider === 'codex' ? storedModel.credentialKind : null);
  const [modelId, setModelId] = useState(storedModel.modelId ?? '');
  const [providerKey, setProviderKey] = useState<ProviderKeyDraft>(() => providerKeyDraftOf(storedModel));
  const [fallbackModelId, setFallbackModelId] = useState(storedModel.ownerFallback?.modelId ?? '');
  const [credentialRef, setCredentialRef] = useState(usesCredentialReference(storedModel.provider) ? (storedModel.credentialRef ?? '') : '');
  const [fallbackModels, setFallbackModels] = useState<string[]>(storedModel.fallbackModels);
  const [configText, setConfigText] = useState(() => modelConfigText(storedModel.modelConfig));
  const [privateCatalog, setPrivateCatalog] = useState<PrivateCatalog | null>(null);
  const [rotate, setRotate] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [privateCatalogWanted, setPrivateCatalogWanted] = useState(usesPrivateCatalog(storedModel.provider));
  const [importStatus, setImportStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // The sent change was accepted and only its action is awaited: the editor may close then.
  const [actionPending, setActionPending] = useState(false);
  const following = useRef<AbortController | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [setupRequest, setSetupRequest] = useState<SetupRequest | null>(null);
  const [savedId, setSavedId] = useState<string | null>(null);
  const [resumable, setResumable] = useState<CredentialProposal | null>(null);
  // The editor has no memory controls: the members stay as opened, so the stored policy is carried.
  const [memoryMembers] = useState<MemoryMembers>(() => initialMemoryMembers(stored?.memoryPolicy ?? null));
  const [limits, setLimits] = useState<EditorLimits>(() => stored?.limits ?? kDefaultLimits);
  const [toolPresets, setToolPresets] = useState<string[]>(() => stored?.toolPresets ?? ['live_data']);
  const [toolRefs, setToolRefs] = useState<ToolRef[]>(() => (stored?.toolRefs ?? []) as ToolRef[]);
  const [catalog, setCatalog] = useState<LiveCatalogEntry[] | null>(null);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  const [catalogLoad, setCatalogLoad] = useState(0);
  const [highlighted, setHighlighted] = useState(false);
  const toolSection = useRef<HTMLElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    let live = true;
    setCatalogError(null);
    area.loadToolCatalog().then(
      (loaded) => live && setCatalog(loaded),
      (error: unknown) => live && setCatalogError(error instanceof Error ? error.message : String(error)),
    );
    return () => {
      live = false;
    };
  }, [area, catalogLoad]);
  useEffect(() => {
    if (initialFocus !== 'publishers') return;
    toolSection.current?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    setHighlighted(true);
    const timer = setTimeout(() => setHighlighted(false), kHighlightMs);
    return () => clearTimeout(timer);
  }, [initialFocus]);
  // The private catalog loads on the first choice that needs it, and fills an empty private model id.
  useEffect(() => {
    if (!privateCatalogWanted) return;
    let live = true;
    createModelForHires({ client: area.client })
      .listPrivateModels()
      .then(
        (loaded) => {
          if (!live) return;
          setPrivateCatalog(loaded);
          const suggested = suggestedModel(loaded.models);
          setModelId((current) => (current.trim() === '' && providerRef.current === 'tavro_private_models' && suggested !== null ? suggested : current));
        },
        // Without the catalog every id counts as off-catalog.
        () => live && setPrivateCatalog({ models: [], defaultModelId: null, supportsCustomModelId: true, notice: null }),
      );
    return () => {
      live = false;
    };
  }, [area, privateCatalogWanted]);
  const providerRef = useRef(provider);
  providerRef.current = provider;
  const catalogState: CatalogState = {
    loading: privateCatalogWanted && privateCatalog === null,
    models: privateCatalog?.models ?? [],
    supportsCustomModelId: privateCatalog?.supportsCustomModelId ?? true,
    notice: privateCatalog?.notice ?? null,
  };
  const keyMethod = provider === 'provider_keys' ? providerKeyMethod(providerKey) : null;
  const selection = withModelExtras(
    withOwnerFallback(draftSelection(storedModel, provider, codexAuth, modelId, credentialRef), storedModel, provider, fallbackModelId),
    storedModel,
    fallbackModels,
    configText,
  );
  const rotating = rotate && canRotate(storedModel.provider, provider, editing);
  const approvalOptions = { rotate: rotating, providerKeyChanged: keyMethod !== null && providerKeyChanged(storedModel, keyMethod) };
  const approval = approvalClass(storedModel, selection, approvalOptions);
  const credential = credentialLine(storedModel, provider, codexAuth, rotating);
  const failure = firstFailure({
    name,
    slug,
    skill: sections.skill ?? '',
    mode,
    cronSchedule: cron,
    modelConfigText: configText,
    modelError: modelRule(storedModel, provider, codexAuth, modelId, providerKey, fallbackModelId, credentialRef, catalogState),
    skillsOn: skillsOn(resources),
    codeExecution: stored === null || codeExecutionOn(stored.capabilityPolicy),
    executeScripts: false,
    approvalPolicy: stored?.approvalPolicy ?? 'allow_mutations',
    toolAccessError: publisherActionsRule({
      presets: toolPresets,
      approvalPolicy: stored?.approvalPolicy ?? 'allow_mutations',
      refs: toolRefs,
      specPublishers: resources.filter((resource) => /(^|\/)skill\.spec\.ya?ml$/i.test(resource.path)).flatMap((resource) => skillSpecPublishers(decodeBase64(resource.content_base64))),
      executeScripts: false,
    }),
  });

  // A setup left awaiting its review is offered again.
  useEffect(() => {
    if (employee === undefined) return;
    let live = true;
    readModelCredentialProposal(area.client, employee.id).then(
      (proposal) => {
        if (live && proposal?.state === 'awaiting_review') setResumable(proposal);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [area, employee]);

  const setSection = (kind: InstructionKind, value: string) => setSections((current) => ({ ...current, [kind]: value }));
  const changeName = (value: string) => {
    setName(value);
    if (!slugEdited && !editing) setSlug(slugOf(value));
  };
  const changeProvider = (next: string) => {
    setProvider(next);
    // Back on the stored provider, its own values return.
    const back = next === storedModel.provider;
    setModelId(back ? (storedModel.modelId ?? '') : '');
    setCodexAuth(back && next === 'codex' ? storedModel.credentialKind : null);
    setFallbackModelId(back ? (storedModel.ownerFallback?.modelId ?? '') : '');
    setCredentialRef(back && usesCredentialReference(next) ? (storedModel.credentialRef ?? '') : '');
    if (usesPrivateCatalog(next)) setPrivateCatalogWanted(true);
    // A private model id left empty takes the catalog's suggestion when it has already loaded.
    if (next === 'tavro_private_models' && !(back && storedModel.modelId) && privateCatalog !== null) setModelId(suggestedModel(privateCatalog.models) ?? '');
    setProviderKey(back ? providerKeyDraftOf(storedModel) : providerKeyDraftOf(defaultSelection(null)));
  };
  const importPicked = async (list: FileList | null) => {
    if (list === null || list.length === 0) return;
    await importList([...list].map((file) => lazyFile(file, file.webkitRelativePath || file.name)), 'selection');
  };
  const importDropped = async (transfer: DataTransfer) => {
    const { entries, files } = droppedEntries(transfer);
    const walked = await walkDropped(entries);
    await importList([...walked.files, ...files.map((file) => lazyFile(file, file.name))], 'drop');
  };
  const importList = async (files: ImportFile[], source: 'drop' | 'selection') => {
    const result = await importFiles(files, { creating: !editing, nameBlank: name.trim() === '', slugEdited, sections, resources, source });
    setSections(result.sections);
    setResources(result.resources);
    if (result.filledName !== null) changeName(result.filledName);
    if (result.filledSlug !== null && !editing) {
      setSlug(result.filledSlug);
      setSlugEdited(true);
    }
    setImportStatus(result.status);
  };
  const authMethod: AuthMethod | null = provider === 'codex' ? codexAuth : keyMethod;
  const openSetup = (
    deploymentId: string,
    operation: CredentialOperation,
    createdBaseline: boolean,
    resume: CredentialProposal | null = null,
    credential: { method?: AuthMethod; name?: string; order?: string[] } = {},
  ) =>
    setSetupRequest({
      deploymentId,
      employeeName: name.trim() || null,
      operation,
      authMethod: operation === 'remove' ? null : (credential.method ?? resume?.authMethod ?? authMethod),
      modelId: operation === 'configure' || operation === 'remove' ? selection.modelId : storedModel.modelId,
      fallback: operation === 'configure' ? selection.ownerFallback : null,
      credentialName: credential.name ?? resume?.credentialName ?? null,
      credentialOrder: credential.order ?? resume?.credentialOrder ?? null,
      resumeProposal: resume,
      createdBaseline,
    });
  const save = async () => {
    if (failure !== null) return;
    setSaving(true);
    setSaveError(null);
    const follow = new AbortController();
    following.current = follow;
    // What the roster listed when the button was pressed, for a deploy whose reply is lost.
    const listedBefore = area.roster.employees().map((listed) => listed.id);
    try {
      const trimmed = name.trim();
      const instructions = instructionEntries(sections, trimmed, slug);
      const bundle: Bundle = { instructions, assets: resources };
      let saved;
      if (stored !== null && employee !== undefined) {
        const draft: EditableEmployee = {
          ...stored,
          name: trimmed,
          cronSchedule: mode === 'cron' ? cron : stored.cronSchedule,
          cronTimezone: mode === 'cron' ? (stored.cronTimezone ?? 'UTC') : stored.cronTimezone,
          model: selection,
          toolPresets,
          toolRefs,
          capabilityPolicy: editedCapabilityPolicy(stored.capabilityPolicy, resources),
          memoryPolicy: editedMemoryPolicy(stored.memoryPolicy, memoryMembers, memoryMembers),
          limits,
          bundle,
        };
        const plan = editSavePlan(stored, draft, approvalOptions);
        saved = (await runEditSave(area.service, employee.id, plan, { signal: follow.signal, onAccepted: () => setActionPending(true) })) ?? employee;
      } else {
        // A model that needs a reviewed credential starts on the Tavro Models baseline.
        const model = approval === 'approval_free' ? selection : { ...defaultSelection(null), fallbackModels: selection.fallbackModels };
        const body = deployBody({
          name: trimmed,
          slug,
          mode,
          ...(mode === 'cron' ? { cronSchedule: cron.trim(), cronTimezone: 'UTC' } : {}),
          instructions,
          bundle,
          model,
          modelPolicy: 'deep',
          approvalPolicy: 'allow_mutations',
          toolPresets,
          toolRefs,
          memoryPolicy: kDefaultMemoryPolicy,
          capabilityPolicy: newEmployeeCapabilityPolicy(resources),
          limits,
        });
        saved = await area.service.deploy(body, listedBefore);
      }
      area.roster.upsert(saved);
      void area.refresh();
      onSaved?.(saved.id);
      setSavedId(saved.id);
      if (approval === 'approval_free') onClose();
      else openSetup(saved.id, approval === 'proposal_remove' ? 'remove' : 'configure', !editing);
    } catch (error) {
      if (follow.signal.aborted) {
        // Closed while the action was pending: the screen under the editor says so.
        onLeftPending?.(errorText(error));
        return;
      }
      console.error('employee.save_failed', error);
      setSaveError(errorText(error));
    } finally {
      following.current = null;
      setSaving(false);
      setActionPending(false);
    }
  };
  // Closing over a pending action stops following it; closing is refused while a request is out.
  const closable = !saving || actionPending;
  useEffect(() => () => following.current?.abort(), []);
  const close = () => {
    if (!closable) return;
    following.current?.abort();
    onClose();
  };
  const [setup] = useSetup(area, setupRequest, () => {
    if (savedId !== null) onSaved?.(savedId);
  });
  const locked = saving || setupRequest !== null;
  const [newMethod, setNewMethod] = useState<'chatgpt_subscription' | 'api_key'>('chatgpt_subscription');
  const codexList = editing && storedModel.provider === 'codex' && storedModel.codexCredentials.length > 0 ? storedModel.codexCredentials : null;
  const unsaved =
    stored !== null &&
    (editSavePlan(
      stored,
      {
      ...stored,
      name: name.trim(),
      cronSchedule: mode === 'cron' ? cron : stored.cronSchedule,
      model: selection,
      toolPresets,
      toolRefs,
      capabilityPolicy: editedCapabilityPolicy(stored.capabilityPolicy, resources),
      limits,
      bundle: { instructions: instructionEntries(sections, name.trim(), slug), assets: resources },
      },
      approvalOptions,
    ).steps.length > 0 ||
      approval !== 'approval_free');
  const listBlock = codexList === null ? null : credentialListBlock(storedModel, unsaved);
  const names = (codexList ?? []).map((credential) => credential.name ?? '');
  const submitLabel = saving ? (editing ? 'Saving...' : 'Deploying...') : approval !== 'approval_free' ? 'Continue to approval' : editing ? 'Save changes' : 'Deploy employee';
  const title = editing ? `Edit ${employee.name.trim() || 'employee'}` : 'New employee';
  return (
    <Dialog title={title} onClose={close} dismissible={closable} initialFocus={nameField} className="modal employee-editor">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        {resumable !== null && setupRequest === null ? (
          <p className="employees-note" role="status">
            {resumeText(resumable)}{' '}
            <Button onClick={() => employee !== undefined && openSetup(employee.id, resumedOperation(resumable), false, resumable)}>
              Resume setup
            </Button>
          </p>
        ) : null}
        <fieldset disabled={locked}>
          <label>
            Name
            <input ref={nameField} value={name} placeholder="e.g. Research Assistant" onChange={(event) => changeName(event.target.value)} />
          </label>
          <label>
            Slug
            <input
              value={slug}
              readOnly={editing}
              placeholder="e.g. research-assistant"
              onChange={(event) => {
                setSlug(event.target.value);
                setSlugEdited(true);
              }}
            />
            <small>{editing ? 'Slug is fixed for the lifetime of the deployment.' : 'Lowercase letters, numbers, and hyphens. Auto-derived from name until edited.'}</small>
          </label>
          <fieldset>
            <legend>What kind of employee?</legend>
            {kModes.map(([value, label, hint]) => (
              <label key={value}>
                <input type="radio" name="employee-mode" checked={mode === value} disabled={editing} onChange={() => setMode(value)} /> {label}: {hint}
              </label>
            ))}
            {editing ? <small>Mode is fixed for the lifetime of the deployment.</small> : null}
          </fieldset>
          {mode === 'cron' ? (
            <label>
              Cron schedule
              <input value={cron} onChange={(event) => setCron(event.target.value)} />
            </label>
          ) : null}
          <label>
            SKILL.md
            <textarea
              rows={6}
              value={sections.skill ?? ''}
              placeholder="Senior advisor with decades of perspective. Calm authority, plain language, and long-horizon thinking."
              onChange={(event) => setSection('skill', event.target.value)}
            />
          </label>
          {kOptionalFiles.map(([kind, file, hint, placeholder]) => (
            <label key={kind}>
              {file} <small>{hint}</small>
              <textarea rows={3} value={sections[kind] ?? ''} placeholder={placeholder} onChange={(event) => setSection(kind, event.target.value)} />
            </label>
          ))}
          <div
            className={dropping ? 'employee-import-area employee-import-area-over' : 'employee-import-area'}
            data-testid="employee-import-area"
            onDragOver={(event) => {
              event.preventDefault();
              setDropping(true);
            }}
            onDragLeave={() => setDropping(false)}
            onDrop={(event) => {
              event.preventDefault();
              setDropping(false);
              if (!locked) void importDropped(event.dataTransfer);
            }}
          >
            Drop instruction files or a folder here
          </div>
          <label>
            Browse files...
            <input type="file" multiple onChange={(event) => void importPicked(event.target.files)} />
          </label>
          <label>
            Browse folder...
            {/* The folder's files arrive with their paths inside it, so nested skills keep their place. */}
            <input type="file" multiple {...kDirectoryPicker} onChange={(event) => void importPicked(event.target.files)} />
          </label>
          {importStatus !== null ? <p role="status">{importStatus}</p> : null}
          {resources.length > 0 ? (
            <p>
              {resources.length} resource{resources.length === 1 ? '' : 's'} packaged: {resources.slice(0, 5).map((resource) => resource.path).join(', ')}
              {resources.length > 5 ? ` +${resources.length - 5} more resource${resources.length - 5 === 1 ? '' : 's'}` : ''}
            </p>
          ) : null}
          <fieldset className="employee-model">
            <legend>Employee model</legend>
            <small>The model this employee runs on in Tavro Cloud. It is stored with the employee and is separate from the Desktop chat model.</small>
            <label>
              Provider
              <select value={provider} onChange={(event) => changeProvider(event.target.value)}>
                {kEmployeeProviders.some((row) => row.id === provider) ? null : <option value={provider}>{provider}</option>}
                {kEmployeeProviders.map((row) => (
                  <option key={row.id} value={row.id} title={row.accepted ? undefined : kSoonTooltip}>
                    {`${row.label} · ${row.source}${row.accepted ? '' : ' · Soon'}`}
                  </option>
                ))}
              </select>
            </label>
            <small className={providerAccepted(provider) ? undefined : 'employee-model-soon'}>{providerNote(provider)}</small>
            {provider === 'codex' ? (
              <fieldset>
                <legend>Authentication</legend>
                <label>
                  <input type="radio" name="codex-auth" checked={codexAuth === 'chatgpt_subscription'} onChange={() => setCodexAuth('chatgpt_subscription')} /> ChatGPT subscription
                  <small>Bill inference to the owner&apos;s ChatGPT/Codex sign-in (auth.json).</small>
                </label>
                <label>
                  <input type="radio" name="codex-auth" checked={codexAuth === 'api_key'} onChange={() => setCodexAuth('api_key')} /> API key
                  <small>Bill inference to an OpenAI platform API key.</small>
                </label>
                <small>
                  OpenAI&apos;s Sign in with ChatGPT terms allow only requests that come from the subscriber&apos;s own activity, so a subscription may not serve another
                  person&apos;s requests.{' '}
                  <a
                    href={kOpenAiTermsUrl}
                    onClick={(event) => {
                      event.preventDefault();
                      area.openUrl(kOpenAiTermsUrl);
                    }}
                  >
                    Read OpenAI&apos;s terms
                  </a>
                </small>
              </fieldset>
            ) : null}
            {provider === 'provider_keys' ? <ProviderKeyFields draft={providerKey} onChange={setProviderKey} /> : null}
            {credential !== null ? (
              <p className="employee-credential-line">
                {credential.label}: {credential.value}
              </p>
            ) : null}
            {canRotate(storedModel.provider, provider, editing) ? (
              <Button onClick={() => setRotate((current) => !current)}>{rotating ? 'Keep current credential' : 'Rotate credential…'}</Button>
            ) : null}
            {usesCredentialReference(provider) ? (
              <label>
                Credential reference
                <input value={credentialRef} placeholder="tavro-secrets://{vault_id}/{item_id}/{field}" onChange={(event) => setCredentialRef(event.target.value)} />
                <small>{kCredentialReferenceHint}</small>
              </label>
            ) : null}
            <label>
              Model ID
              <input value={modelId} placeholder={modelIdPlaceholder(provider)} onChange={(event) => setModelId(event.target.value)} />
              <small>{modelIdHint(provider)}</small>
            </label>
            {provider === 'tavro_private_models' ? (
              <>
                {catalogStatus(modelId, catalogState) !== null ? <small role="status">{catalogStatus(modelId, catalogState)}</small> : null}
                {catalogState.notice !== null ? <small>{catalogState.notice}</small> : null}
              </>
            ) : null}
            {provider === 'codex' || provider === 'provider_keys' ? (
              <OwnerFallbackField provider={provider} value={fallbackModelId} onChange={setFallbackModelId} catalog={catalogState.models} publishedForHires={publishedForHires} />
            ) : null}
            <FallbackModelChips
              chips={fallbackModels}
              onChange={setFallbackModels}
              mainModel={modelId}
              catalog={provider === 'tavro_private_models' ? catalogState.models : []}
              disabled={locked}
            />
            <label>
              Model config (JSON)
              <textarea
                rows={3}
                value={configText}
                placeholder={kModelConfigExample}
                aria-invalid={modelConfigError(configText) !== null}
                className={modelConfigError(configText) !== null ? 'employee-field-invalid' : undefined}
                onChange={(event) => setConfigText(event.target.value)}
              />
              <small>{kModelConfigHint}</small>
              {modelConfigError(configText) !== null ? <small className="employees-error">{modelConfigError(configText)}</small> : null}
            </label>
          </fieldset>
        </fieldset>
        <details className="employee-limits">
          <summary>Advanced</summary>
          <fieldset disabled={locked}>
            {kLimitFields.map(([key, label]) => (
              <label key={key}>
                {label}
                <input
                  type="number"
                  min={0}
                  value={limits[key]}
                  onChange={(event) => {
                    const value = Math.max(0, Math.floor(Number(event.target.value)));
                    setLimits((current) => ({ ...current, [key]: Number.isFinite(value) ? value : kDefaultLimits[key] }));
                  }}
                />
              </label>
            ))}
          </fieldset>
        </details>
        <ToolAccessSection
          ref={toolSection}
          presets={toolPresets}
          onPresets={setToolPresets}
          refs={toolRefs}
          onRefs={setToolRefs}
          approvalPolicy={stored?.approvalPolicy ?? 'allow_mutations'}
          catalog={catalog}
          catalogError={catalogError}
          onRetry={() => setCatalogLoad((n) => n + 1)}
          highlighted={highlighted}
          disabled={locked}
        />
        <details className="employee-review" data-testid="employee-deployment-review">
          <summary>Deployment review</summary>
          {(() => {
            const review = deploymentReview({
              runtimePolicy: employee?.managed?.runtime_policy ?? null,
              memoryPolicy: stored === null ? kDefaultMemoryPolicy : stored.memoryPolicy,
              presets: toolPresets,
              refs: toolRefs,
              approvalPolicy: stored?.approvalPolicy ?? 'allow_mutations',
            });
            const groups: Array<[string, string[]]> = [
              ['Runtime policy', review.runtime],
              ['Memory', review.memory],
              ['Tool access', review.toolAccess],
              ['Typed tool details', review.details],
              ['Approval rules', review.approvals],
            ];
            return groups
              .filter(([, lines]) => lines.length > 0)
              .map(([title, lines]) => (
                <div key={title}>
                  <h4>{title}</h4>
                  <ul>
                    {lines.map((line) => (
                      <li key={line}>{line}</li>
                    ))}
                  </ul>
                </div>
              ));
          })()}
        </details>
        {codexList !== null && employee !== undefined ? (
          <section className="codex-credentials" aria-label="Codex credentials">
            <h3>Credentials, in the order Codex tries them</h3>
            <ol>
              {codexList.map((credential, index) => (
                <li key={`${index}:${credential.name ?? ''}`}>
                  {index + 1}. {credentialLabel(credential)}
                  {credential.name !== undefined ? ` · ${credential.name}` : ''} —{' '}
                  {credential.method === 'chatgpt_subscription' ? 'Signed in with ChatGPT' : credential.secretRef}
                  {index > 0 ? (
                    <Button
                      disabled={locked || listBlock !== null}
                      onClick={() => openSetup(employee.id, 'reorder_credentials', false, null, { order: movedUp(names, index) })}
                    >
                      Move up
                    </Button>
                  ) : null}
                  {codexList.length > 1 ? (
                    <Button
                      disabled={locked || listBlock !== null || credential.name === undefined}
                      onClick={() => openSetup(employee.id, 'remove_credential', false, null, { name: credential.name! })}
                    >
                      Remove…
                    </Button>
                  ) : null}
                </li>
              ))}
            </ol>
            <label>
              New credential
              <select value={newMethod} disabled={locked || listBlock !== null} onChange={(event) => setNewMethod(event.target.value as typeof newMethod)}>
                <option value="chatgpt_subscription">ChatGPT subscription</option>
                <option value="api_key">API key</option>
              </select>
            </label>
            <Button disabled={locked || listBlock !== null} onClick={() => openSetup(employee.id, 'add_credential', false, null, { method: newMethod })}>
              Add credential…
            </Button>
            <small>
              {listBlock ?? 'Codex tries these in order. Adding or removing one is approved in hosted Tavro Passwords; a new order applies without a review.'}
            </small>
          </section>
        ) : null}
        {setupRequest !== null && setupRequest.createdBaseline ? (
          <p className="employees-note">Employee created on the Tavro Models baseline; its model credential setup is incomplete until the step below is applied and verified.</p>
        ) : null}
        {setup !== null && setupRequest !== null ? <ModelCredentialPanel setup={setup} request={setupRequest} openUrl={area.openUrl} onExit={onClose} /> : null}
        {failure !== null && setupRequest === null ? <p className="employees-note">{failure}</p> : null}
        {saveError !== null ? (
          <p className="employees-error" role="alert">
            {saveError}
          </p>
        ) : null}
        {setupRequest === null ? (
          <div className="employee-editor-actions">
            <Button onClick={close} disabled={!closable}>
              Cancel
            </Button>
            <Button type="submit" variant="primary" disabled={failure !== null || saving} title={failure ?? undefined}>
              {submitLabel}
            </Button>
          </div>
        ) : null}
      </form>
    </Dialog>
  );
}
