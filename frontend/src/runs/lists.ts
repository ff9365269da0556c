// The launch form's per-target model lists and per-type permission lists, with their notes.
import { kCliLabels, mergeModels, targetCli, type ListedModel } from './missionText';

export interface ModelList {
  models: ListedModel[];
  note: string | null;
}

export interface PermissionOption {
  value: string;
  label: string;
  description: string;
}

export interface PermissionList {
  options: PermissionOption[];
  note: string | null;
}

// Where the lists come from; each may throw, which gives the target's failure note.
export interface ListSources {
  tavroModels: () => Promise<ListedModel[]>;
  privateModels: () => Promise<ListedModel[]>;
  lmStudioModels: (folder: string) => Promise<ListedModel[]>;
  cliModels: (cli: string, folder: string) => Promise<ListedModel[]>;
  // The runtime's modes for the type under the user's agent settings, the default first.
  permissionModes: (agentType: string) => Promise<{ defaultId: string | null; modes: { id: string; name: string; description: string | null }[] }>;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// A runtime or catalog reply as models, whatever its wrapping.
export function readModels(reply: unknown): ListedModel[] {
  const list = Array.isArray(reply) ? reply : typeof reply === 'object' && reply !== null ? (reply as { models?: unknown }).models : null;
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry) => {
    if (typeof entry === 'string') return [{ id: entry, name: entry, description: '' }];
    if (typeof entry !== 'object' || entry === null) return [];
    const e = entry as Record<string, unknown>;
    const id = text(e.id) || text(e.modelId) || text(e.value);
    if (id === '') return [];
    return [{ id, name: text(e.name) || text(e.displayName) || text(e.label) || id, description: text(e.description) }];
  });
}

// What the real sources read: the vendor's catalog, the organization's private models (the chat's
// private-model client, which answers the policy's list while the catalog is down), the runtime's
// model and permission catalogs, and the user's agent settings.
export interface ListSourceDeps {
  tavroModels: () => Promise<unknown>;
  privateModels: () => Promise<unknown>;
  call: (method: string, params: Record<string, unknown>) => Promise<unknown>;
  settings: () => { approvalPolicy?: unknown; sandboxMode?: unknown; networkEnabled?: unknown; lmStudioBaseUrl?: unknown };
}

export function createListSources(deps: ListSourceDeps): ListSources {
  // One catalog request per CLI and folder at a time: a second ask shares the one under way.
  const pending = new Map<string, Promise<ListedModel[]>>();
  const once = (key: string, load: () => Promise<ListedModel[]>) => {
    const running = pending.get(key);
    if (running !== undefined) return running;
    const started = load().finally(() => pending.delete(key));
    pending.set(key, started);
    return started;
  };
  const catalog = (agentType: string, folder: string, extra: Record<string, unknown>) =>
    once(`${agentType}\u0000${folder}`, async () =>
      readModels(await deps.call('provider_get_model_catalog', { agentType, cwd: folder, agentAccountId: null, lmStudioBaseUrl: null, lmStudioApiKey: null, ...extra })),
    );
  return {
    tavroModels: async () => readModels(await deps.tavroModels()),
    privateModels: async () => readModels(await deps.privateModels()),
    lmStudioModels: (folder) => catalog('lmstudio', folder, { lmStudioBaseUrl: deps.settings().lmStudioBaseUrl ?? null }),
    cliModels: (cli, folder) => catalog(cli, folder, {}),
    permissionModes: async (agentType) => {
      const s = deps.settings();
      const reply = await deps.call('provider_get_permission_catalog', {
        agentType,
        approvalPolicy: s.approvalPolicy ?? null,
        sandboxMode: s.sandboxMode ?? null,
        networkEnabled: s.networkEnabled ?? null,
      });
      const r = typeof reply === 'object' && reply !== null ? (reply as { defaultModeId?: unknown; modes?: unknown }) : {};
      if (!Array.isArray(r.modes)) throw new Error('the runtime answered no permission modes');
      const modes = (r.modes as unknown[]).flatMap((entry) => {
        if (typeof entry !== 'object' || entry === null) return [];
        const m = entry as Record<string, unknown>;
        const id = text(m.modeId) || text(m.id);
        if (id === '') return [];
        return [{ id, name: text(m.name) || id, description: text(m.description) || null }];
      });
      return { defaultId: text(r.defaultModeId) || null, modes };
    },
  };
}

async function attempt(load: () => Promise<ListedModel[]>, none: string | null, failure: string): Promise<ModelList> {
  try {
    const models = mergeModels(await load());
    return { models, note: models.length === 0 ? none : null };
  } catch {
    return { models: [], note: failure };
  }
}

export async function loadModelList(target: string, signedIn: boolean, folder: string, sources: ListSources): Promise<ModelList> {
  if (target === 'tavro') {
    if (!signedIn) return { models: [], note: 'Sign in to load Tavro Models.' };
    return attempt(sources.tavroModels, null, 'The Tavro model catalog could not be loaded. System default remains available.');
  }
  if (target === 'tavro-private') {
    if (!signedIn) return { models: [], note: 'Sign in to load organization-private models.' };
    return attempt(
      sources.privateModels,
      'No private models are enabled for this organization.',
      'The private model catalog could not be loaded for this organization.',
    );
  }
  if (target === 'lmstudio')
    return attempt(
      () => sources.lmStudioModels(folder),
      'Download a chat model in LM Studio to use it here.',
      'The LM Studio model catalog could not be loaded. Reopen Advanced controls to retry.',
    );
  const cli = targetCli(target) ?? target;
  const label = kCliLabels[cli] ?? cli;
  return attempt(
    () => sources.cliModels(cli, folder),
    `The installed ${label} CLI reported no selectable models. System default remains available.`,
    `The installed ${label} CLI model catalog could not be loaded. System default remains available.`,
  );
}

export const kLoadingPermissions: PermissionList = {
  options: [{ value: '', label: 'Loading runtime modes…', description: "Reading this provider's approval modes." }],
  note: null,
};

export async function loadPermissionList(agentType: string, hosted: boolean, sources: ListSources): Promise<PermissionList> {
  if (hosted)
    return { options: [{ value: '', label: 'Review First', description: 'External actions pause for review; this hosted mode is fixed.' }], note: null };
  try {
    const { defaultId, modes } = await sources.permissionModes(agentType);
    const fallback = modes.find((m) => m.id === defaultId) ?? modes[0];
    const name = fallback?.name ?? 'default';
    const first: PermissionOption = {
      value: '',
      label: `Agent Settings · ${name}`,
      description: fallback?.description ? `Uses Agent Settings, currently ${name}: ${fallback.description}` : `Uses Agent Settings, currently ${name}.`,
    };
    return { options: [first, ...modes.map((m) => ({ value: m.id, label: m.name, description: m.description || m.name }))], note: null };
  } catch {
    return {
      options: [{ value: '', label: 'Agent Settings', description: 'Uses the approval policy configured in Agent Settings.' }],
      note: 'Runtime permission modes could not be loaded.',
    };
  }
}

// The scroll bar's thumb: the visible share of the track (the height less 32 pixels), at least 64.
export function thumbHeight(clientHeight: number, scrollHeight: number): number | null {
  if (scrollHeight <= clientHeight || clientHeight <= 0) return null;
  const track = Math.max(0, clientHeight - 32);
  return Math.max(64, Math.round((track * clientHeight) / scrollHeight));
}
