// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { EmployeeEditor } from './EmployeeEditor';
import { json, kTestApiBase, scriptedVendor, type Route } from './testVendor';
import type { EmployeeDetail } from './employeeService';
import { defaultSelection } from './modelConnection';
import type { LivePublisher } from './toolAccess';

const kPrivateModels = {
  models: [
    { model_id: 'opus-4-8', label: 'Opus 4.8' },
    { model_id: 'sonnet-5', label: 'Sonnet 5', recommended: true },
  ],
  supports_custom_model_id: false,
  notice: 'Private models run in your organization.',
};
// The deploy among the requests the editor sent (catalog reads go first).
const deployOf = (vendor: { sent: Request[] }) => vendor.sent.find((request) => request.method === 'POST' && request.url.endsWith('/deploy'))!;

const deployed = { id: 'dep-new', skill_slug: 'cafe-bot', name: 'Café Bot!', mode: 'always_on', status: 'pending', created_at: '', updated_at: '' };

function editor(deployAnswer = json({ data: deployed }), extra: Route[] = [], publishers?: LivePublisher[]) {
  const vendor = scriptedVendor([
    ...extra,
    { method: 'POST', path: '/publishers/tavro-agent/deploy', answers: [deployAnswer] },
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [deployed] })] },
    { method: 'GET', path: '/publishers/tavro-agent/private-models', answers: [json({ data: kPrivateModels })] },
  ]);
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: (async () => []) as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    notify: async () => {},
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
    ...(publishers === undefined ? {} : { publisherCatalog: { list: async () => publishers, connections: async () => [] } }),
  });
  return { vendor, area };
}

const typeInto = async (element: HTMLInputElement | HTMLTextAreaElement, value: string) => {
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

const dialog = () => document.querySelector('[role="dialog"]')!;
const submit = () => [...dialog().querySelectorAll('button')].find((button) => button.textContent === 'Deploy employee' || button.textContent === 'Deploying...') as HTMLButtonElement;

describe('EmployeeEditor', () => {
  it('derives the slug, holds the deploy while a rule fails and deploys the draft', async () => {
    const { area, vendor } = editor();
    const onClose = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={onClose} />);
    const [name, slug] = [...dialog().querySelectorAll('input')] as HTMLInputElement[];
    await typeInto(name!, 'Café Bot!');
    expect(slug!.value).toBe('cafe-bot');
    expect(submit().disabled).toBe(true);
    expect(submit().title).toBe('SKILL.md instructions are required.');
    expect(dialog().textContent).toContain('SKILL.md instructions are required.');
    await act(async () => submit().click());
    expect(vendor.sent).toHaveLength(0);
    await typeInto(dialog().querySelector('textarea')!, 'Answer questions about coffee.');
    expect(submit().disabled).toBe(false);
    await act(async () => submit().click());
    await settle();
    const body = await vendor.sent[0]!.json();
    expect(body).toMatchObject({
      name: 'Café Bot!',
      agent_slug: 'cafe-bot',
      mode: 'always_on',
      approval_policy: 'allow_mutations',
      tool_presets: ['live_data'],
      model_policy: 'deep',
      capability_policy: { code_execution: { enabled: true, sandbox: 'managed' }, browser: { enabled: true, profile: 'full' } },
      memory_policy: { transcript_retention_days: 30 },
    });
    expect(body.workload.execution.bundle.instructions).toEqual([
      { kind: 'skill', path: 'SKILL.md', content: '---\nname: "cafe-bot"\ndescription: "Café Bot! - virtual employee"\n---\n# Café Bot!\n\nAnswer questions about coffee.' },
    ]);
    expect(onClose).toHaveBeenCalled();
    expect(area.roster.byId('dep-new')?.name).toBe('Café Bot!');
    await unmount();
  });

  it('keeps the editor open with the deploy error', async () => {
    const { area } = editor(json({ detail: 'slug taken' }, 409));
    const onClose = vi.fn();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { unmount } = await render(<EmployeeEditor area={area} onClose={onClose} />);
    await typeInto(dialog().querySelector('input')!, 'Bot');
    await typeInto(dialog().querySelector('textarea')!, 'Do it.');
    await act(async () => submit().click());
    await settle();
    expect(dialog().querySelector('[role="alert"]')?.textContent).toBe('Failed to deploy employee: slug taken');
    expect(errors).toHaveBeenCalledWith('employee.save_failed', expect.any(Error));
    expect(onClose).not.toHaveBeenCalled();
    errors.mockRestore();
    await unmount();
  });

  it('deploys a new Codex employee on the Tavro Models baseline first and opens its credential setup', async () => {
    const { area, vendor } = editor();
    const onClose = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={onClose} />);
    await typeInto(dialog().querySelector('input')!, 'Coder');
    await typeInto(dialog().querySelector('textarea')!, 'Write code.');
    const provider = dialog().querySelector('select')!;
    await act(async () => {
      provider.value = 'codex';
      provider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const button = () => [...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement;
    expect(button().title).toBe('Choose how Codex authenticates (ChatGPT subscription or API key).');
    await act(async () => (dialog().querySelectorAll('input[name="codex-auth"]')[1] as HTMLInputElement).click());
    expect(button().title).toBe('A Codex model ID is required.');
    await typeInto(dialog().querySelector('input[placeholder="e.g. gpt-5.3-codex"]')!, 'gpt-5.3-codex');
    expect(button().textContent).toBe('Continue to approval');
    await act(async () => button().click());
    await settle();
    const body = await deployOf(vendor).json();
    expect(body.workload.execution).toMatchObject({ llm_connection: null, model_id: null });
    expect(dialog().textContent).toContain('Employee created on the Tavro Models baseline');
    expect(dialog().querySelector('[data-testid="model-credential-setup"] h3')?.textContent).toBe('Codex credential approval');
    expect(onClose).not.toHaveBeenCalled();
    await unmount();
  });

  it('walks the provider-key rules in order and deploys on the baseline before the key is reviewed', async () => {
    const { area, vendor } = editor();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    await typeInto(dialog().querySelector('input')!, 'Keyed');
    await typeInto(dialog().querySelector('textarea')!, 'Answer.');
    const choose = async (select: HTMLSelectElement, value: string) =>
      act(async () => {
        select.value = value;
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
    await choose(dialog().querySelector('select')!, 'provider_keys');
    const button = () => [...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement;
    const field = (label: string) => [...dialog().querySelectorAll('label')].find((element) => element.textContent?.startsWith(label))!.querySelector('input, select') as HTMLInputElement;
    expect(button().title).toBe('A model ID is required: the model your provider key runs.');
    await typeInto(field('Model ID'), 'llama-4');
    expect(button().title).toBe('Choose the Tavro Private Model your provider keys fall back to.');
    await settle();
    await choose(field("When your keys can't serve, use") as unknown as HTMLSelectElement, 'opus-4-8');
    expect(button().title).toBe('');
    await choose(field('Key provider') as unknown as HTMLSelectElement, 'custom');
    expect(button().title).toBe("Enter the provider's HTTPS address.");
    await typeInto(field('Provider address (HTTPS)'), 'http://llm.example.test');
    expect(button().title).toBe("Enter the provider's HTTPS address.");
    await typeInto(field('Provider address (HTTPS)'), 'https://llm.example.test/v1');
    expect(button().title).toBe("Enter the custom provider's prices in dollars per million tokens.");
    expect(button().disabled).toBe(true);
    await act(async () => button().click());
    // Only the catalog read went out: nothing is saved while a rule fails.
    expect(vendor.sent.filter((request) => request.method !== 'GET')).toHaveLength(0);
    await typeInto(field('Input'), '2.5');
    await typeInto(field('Cached input'), '0.25');
    await typeInto(field('Output'), '10');
    expect(button().textContent).toBe('Continue to approval');
    await act(async () => button().click());
    await settle();
    const body = await deployOf(vendor).json();
    expect(body.workload.execution).toMatchObject({ llm_connection: null, model_id: null });
    expect(dialog().querySelector('[data-testid="model-credential-setup"] h3')?.textContent).toBe('Provider key approval');
    await unmount();
  });
});

const storedDetail = (): EmployeeDetail => ({
  id: 'dep-1',
  slug: 'scout',
  name: 'Scout',
  mode: 'job',
  status: 'running',
  desiredLifecycle: null,
  cronSchedule: null,
  cronTimezone: null,
  avatarSeed: 'scout',
  createdAt: '',
  updatedAt: '',
  platformManaged: false,
  modelPolicy: 'deep',
  modelId: null,
  endpointUrl: null,
  activeRevisionId: 'rev-1',
  errorMessage: null,
  runKinds: null,
  organizationId: 'org-1',
  model: defaultSelection(null),
  secretKeys: [],
  template: null,
  toolPresets: ['live_data'],
  approvalPolicy: 'allow_mutations',
  visibility: null,
  bundle: {
    instructions: [
      { kind: 'skill', path: 'SKILL.md', content: '---\nname: "scout"\ndescription: "Scout - virtual employee"\n---\n# Scout\n\nFind things.' },
      { kind: 'soul', path: 'SOUL.md', content: 'Be kind.' },
    ],
    assets: [],
  },
  instructions: [],
  credentials: [],
  toolRefs: [],
  managed: {},
});

// A managed mutation's reply, applied at once, under the key it was sent with.
const applied = (request: Request) =>
  json({ data: { deployment: { ...deployed, id: 'dep-1', name: 'Scout' }, reconciliation: { request_id: request.headers.get('Idempotency-Key'), state: 'applied' } } });

describe('EmployeeEditor editing', () => {
  const routes = (): Route[] => [
    { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [applied] },
    { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed/files', answers: [applied] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals', answers: [json({ message: 'none' }, 404)] },
  ];
  const sentCalls = (vendor: ReturnType<typeof editor>['vendor']) =>
    vendor.sent.filter((request) => request.method === 'PATCH').map((request) => new URL(request.url).pathname.replace('/publishers/tavro-agent/deployments/dep-1', ''));

  it('opens with the stored values, the slug fixed, and sends only a files patch for a SOUL.md change', async () => {
    const { area, vendor } = editor(undefined, routes());
    const onClose = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={onClose} />);
    expect(dialog().textContent).toContain('Edit Scout');
    const [name, slug] = [...dialog().querySelectorAll('input')] as HTMLInputElement[];
    expect([name!.value, slug!.value, slug!.readOnly]).toEqual(['Scout', 'scout', true]);
    const skill = dialog().querySelector('textarea') as HTMLTextAreaElement;
    const soul = dialog().querySelector('textarea[placeholder="Values, decision philosophy, deeper convictions."]') as HTMLTextAreaElement;
    expect(skill.value).toBe('Find things.');
    await typeInto(soul, 'Be kinder.');
    const button = [...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement;
    expect(button.textContent).toBe('Save changes');
    await act(async () => button.click());
    await settle();
    expect(sentCalls(vendor)).toEqual(['/managed/files']);
    expect(await vendor.sent.find((request) => request.url.endsWith('/managed/files'))!.json()).toEqual({
      upsert_instructions: [{ kind: 'soul', path: 'SOUL.md', content: 'Be kinder.' }],
    });
    expect(onClose).toHaveBeenCalled();
    await unmount();
  });

  it('closes over a change whose action is pending and hands the screen the pending text', async () => {
    const pending = (request: Request) =>
      json({ data: { deployment: { ...deployed, id: 'dep-1', name: 'Scout' }, reconciliation: { request_id: request.headers.get('Idempotency-Key'), state: 'pending' } } });
    const { area, vendor } = editor(undefined, [
      { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed/files', answers: [pending] },
      { method: 'GET', path: /\/managed\/actions\//, answers: [pending] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals', answers: [json({ message: 'none' }, 404)] },
    ]);
    const onClose = vi.fn();
    const onLeftPending = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={onClose} onLeftPending={onLeftPending} />);
    await typeInto(dialog().querySelector('textarea[placeholder="Values, decision philosophy, deeper convictions."]') as HTMLTextAreaElement, 'Be kinder.');
    const cancel = () => [...dialog().querySelectorAll('button')].find((button) => button.textContent === 'Cancel') as HTMLButtonElement;
    expect(cancel().disabled).toBe(false);
    await act(async () => ([...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement).click());
    await settle();
    expect(cancel().disabled).toBe(false);
    await act(async () => cancel().click());
    expect(onClose).toHaveBeenCalledTimes(1);
    await settle();
    expect(onLeftPending).toHaveBeenCalledWith(expect.stringMatching(/^Failed to update Employee files: action .+ is still pending\. Reload the Employee to continue tracking it\.$/));
    expect(vendor.sent.filter((request) => request.method === 'PATCH')).toHaveLength(1);
    await unmount();
  });

  it('saves a name change as an update followed by the files patch', async () => {
    const { area, vendor } = editor(undefined, routes());
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={() => {}} />);
    await typeInto(dialog().querySelector('input')!, 'Scout Two');
    await act(async () => ([...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement).click());
    await settle();
    expect(sentCalls(vendor)).toEqual(['/managed', '/managed/files']);
    expect(await vendor.sent.find((request) => request.method === 'PATCH')!.json()).toEqual({ name: 'Scout Two' });
    await unmount();
  });

  it('switching to Codex saves the other changes without the model and opens the setup', async () => {
    const { area, vendor } = editor(undefined, routes());
    const onClose = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={onClose} />);
    await typeInto(dialog().querySelector('input')!, 'Scout Codex');
    const provider = dialog().querySelector('select')!;
    await act(async () => {
      provider.value = 'codex';
      provider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(async () => (dialog().querySelectorAll('input[name="codex-auth"]')[0] as HTMLInputElement).click());
    await typeInto(dialog().querySelector('input[placeholder="e.g. gpt-5.3-codex"]')!, 'gpt-5.3-codex');
    const button = [...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement;
    expect(button.textContent).toBe('Continue to approval');
    await act(async () => button.click());
    await settle();
    const update = vendor.sent.find((request) => request.method === 'PATCH')!;
    expect(await update.json()).toEqual({ name: 'Scout Codex' });
    expect(dialog().querySelector('[data-testid="model-credential-setup"] h3')?.textContent).toBe('Sign in with ChatGPT');
    expect(dialog().textContent).not.toContain('Employee created on the Tavro Models baseline');
    expect(onClose).not.toHaveBeenCalled();
    await unmount();
  });

  it('offers a proposal awaiting review for resumption', async () => {
    const { area } = editor(undefined, [
      {
        method: 'GET',
        path: '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals',
        answers: [json({ data: { id: 'prop-1', state: 'awaiting_review', operation: 'add_credential', requested_environment_names: [] } })],
      },
    ]);
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={() => {}} />);
    await settle();
    expect(dialog().textContent).toContain('A new Codex credential for this Employee is awaiting its Passwords review.');
    await act(async () => ([...dialog().querySelectorAll('button')].find((button) => button.textContent === 'Resume setup') as HTMLButtonElement).click());
    expect(dialog().querySelector('[data-testid="model-credential-setup"]')?.textContent).toContain('Approval status: not started.');
    await unmount();
  });

  it('moves the second of three Codex credentials up as the order [second, first, third]', async () => {
    const kRef = 'tavro-secrets://11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222/key';
    const codex = {
      ...storedDetail(),
      model: {
        ...defaultSelection('gpt-5.3-codex'),
        provider: 'codex',
        credentialKind: 'api_key' as const,
        credentialRef: kRef,
        ownerFallback: { modelId: 'private-1', fallbackModels: [] },
        codexCredentials: [
          { method: 'api_key' as const, secretRef: kRef, name: 'FIRST' },
          { method: 'chatgpt_subscription' as const, oauthConnectionId: 'conn-1', name: 'SECOND' },
          { method: 'api_key' as const, secretRef: kRef, name: 'THIRD' },
        ],
      },
    };
    const proposals = '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals';
    const { area, vendor } = editor(undefined, [
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [{ ...deployed, id: 'dep-1', active_revision_id: 'rev-1' }] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: {} })] },
      { method: 'GET', path: proposals, answers: [json({ message: 'none' }, 404)] },
      { method: 'POST', path: proposals, answers: [json({ message: 'stop here' }, 409)] },
    ]);
    const { unmount } = await render(<EmployeeEditor area={area} employee={codex} onClose={() => {}} />);
    await settle();
    const list = () => dialog().querySelector('[aria-label="Codex credentials"]')!;
    expect(list().textContent).toContain('2. ChatGPT subscription · SECOND — Signed in with ChatGPT');
    expect(list().textContent).toContain('Codex tries these in order.');
    const moves = [...list().querySelectorAll('button')].filter((button) => button.textContent === 'Move up');
    expect(moves).toHaveLength(2);
    await act(async () => moves[0]!.click());
    const panel = () => dialog().querySelector('[data-testid="model-credential-setup"]')!;
    expect(panel().textContent).toContain('Codex tries SECOND, then FIRST, then THIRD.');
    await act(async () => ([...panel().querySelectorAll('button')].find((button) => button.textContent === 'Apply new order') as HTMLButtonElement).click());
    await settle();
    const created = vendor.sent.find((request) => request.method === 'POST' && request.url.endsWith('/model-credential/proposals'))!;
    expect(await created.json()).toMatchObject({ operation: 'reorder_credentials', credential_order: ['SECOND', 'FIRST', 'THIRD'], model_id: null, expected_active_revision_id: 'rev-1' });
    await unmount();
  });

  it('blocks the credential list while other changes are unsaved', async () => {
    const codex = {
      ...storedDetail(),
      model: {
        ...defaultSelection('gpt-5.3-codex'),
        provider: 'codex',
        credentialKind: 'chatgpt_subscription' as const,
        credentialRef: 'conn-1',
        ownerFallback: { modelId: 'private-1', fallbackModels: [] },
        codexCredentials: [{ method: 'chatgpt_subscription' as const, oauthConnectionId: 'conn-1', name: 'ONLY' }],
      },
    };
    const { area } = editor(undefined, routes());
    const { unmount } = await render(<EmployeeEditor area={area} employee={codex} onClose={() => {}} />);
    await typeInto(dialog().querySelector('input')!, 'Renamed');
    const list = dialog().querySelector('[aria-label="Codex credentials"]')!;
    expect(list.textContent).toContain('Save or undo your other changes before changing the credentials.');
    expect(([...list.querySelectorAll('button')].find((button) => button.textContent === 'Add credential…') as HTMLButtonElement).disabled).toBe(true);
    expect([...list.querySelectorAll('button')].some((button) => button.textContent === 'Remove…')).toBe(false);
    await unmount();
  });

  const acme: LivePublisher = {
    slug: 'acme-data',
    name: 'Acme Data',
    description: 'Quotes',
    categories: ['finance'],
    endpoints: [
      { method: 'GET', path: '/quotes/{symbol}' },
      { method: 'POST', path: '/orders' },
    ],
  };
  const toolAccess = () => dialog().querySelector('[data-testid="employee-tool-access"]')!;
  const find = async (query: string) => {
    const input = toolAccess().querySelector('input[placeholder^="Find a publisher"]') as HTMLInputElement;
    await typeInto(input, query);
    await act(async () => ([...toolAccess().querySelectorAll('.employee-publisher-results button')][0] as HTMLButtonElement).click());
  };

  it('keeps the refs of a publisher missing from the catalog and grants only reads under a read-only policy', async () => {
    const gone = { kind: 'publisher', publisher_slug: 'gone', operation_id: 'get_x', require_approval: false, execution_surface: 'prompt', permitted_actions: [{ action: 'get_x', capability: { kind: 'all' } }] };
    const employee = { ...storedDetail(), approvalPolicy: 'read_only', toolRefs: [gone] };
    const { area, vendor } = editor(undefined, routes(), [acme]);
    const { unmount } = await render(<EmployeeEditor area={area} employee={employee} onClose={() => {}} />);
    await settle();
    expect(toolAccess().textContent).toContain('Not in the live catalog; 1 operation ref preserved as-is.');
    await find('acme');
    expect(toolAccess().textContent).toContain('2 operations granted');
    expect(toolAccess().textContent).not.toContain('write operation');
    await act(async () => ([...toolAccess().querySelectorAll('button')].find((button) => button.textContent?.startsWith('All operations')) as HTMLButtonElement).click());
    expect(toolAccess().textContent).toContain('Approval policy is Read only — the 1 write operation granted here will not run until it is Allow mutations.');
    expect(dialog().querySelector('[data-testid="employee-deployment-review"]')!.textContent).toContain(
      'Typed refs: Publisher gone (1 operation), Publisher acme-data (2 operations)',
    );
    await act(async () => ([...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement).click());
    await settle();
    const update = await vendor.sent.find((request) => request.method === 'PATCH' && request.url.endsWith('/managed'))!.json();
    expect(update.tool_refs.map((ref: { operation_id: string; require_approval: boolean }) => [ref.operation_id, ref.require_approval])).toEqual([
      ['get_x', false],
      ['get_quotes_by_symbol', false],
      ['post_orders', true],
    ]);
    expect(update.tool_refs[0]).toEqual(gone);
    await unmount();
  });

  it('holds the save while publisher actions has no publisher authority, and opens on the tool access when asked', async () => {
    const { area } = editor(undefined, routes(), [acme]);
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={() => {}} initialFocus="publishers" />);
    await settle();
    expect(toolAccess().getAttribute('data-highlighted')).toBe('true');
    await act(async () => ([...toolAccess().querySelectorAll('button')].find((button) => button.textContent === 'Publisher actions') as HTMLButtonElement).click());
    const submit = [...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement;
    expect(submit.title).toBe(
      'Publisher actions needs publisher authority: grant at least one publisher operation, or bundle a managed skill spec that declares a tavro_publisher connector with script execution on.',
    );
    await find('acme');
    expect(submit.disabled).toBe(false);
    await unmount();
  });

  it('sends changed limits as the workload limits and edits the other instruction files', async () => {
    const { area, vendor } = editor(undefined, routes());
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={() => {}} />);
    const limit = [...dialog().querySelectorAll('.employee-limits label')].find((label) => label.textContent?.startsWith('Max iterations'))!.querySelector('input')!;
    expect(limit.value).toBe('20');
    await typeInto(limit, '-4');
    expect(limit.value).toBe('0');
    await typeInto(dialog().querySelector('textarea[placeholder^="Smoke or safety eval cases"]')!, 'Case 1');
    await act(async () => ([...dialog().querySelectorAll('button[type="submit"]')][0] as HTMLButtonElement).click());
    await settle();
    const update = await vendor.sent.find((request) => request.method === 'PATCH' && request.url.endsWith('/managed'))!.json();
    expect(update).toEqual({
      workload_limits: { max_iterations: 0, max_tool_calls_per_run: 200, max_timeout_seconds: 900, max_tool_output_chars: 10_000, context_budget_tokens: 50_000 },
    });
    const files = await vendor.sent.find((request) => request.url.endsWith('/managed/files'))!.json();
    expect(files).toEqual({ upsert_instructions: [{ kind: 'eval', path: 'EVAL.md', content: 'Case 1' }] });
    await unmount();
  });

  it('lists a publisher operations for a custom grant, ambiguous ones not grantable', async () => {
    const items: LivePublisher = {
      slug: 'items',
      name: 'Items',
      endpoints: [
        { method: 'GET', path: '/items', operation_id: 'get_items' },
        { method: 'GET', path: '/all', operation_id: 'GET_ITEMS' },
        { method: 'POST', path: '/items', description: 'Create an item' },
      ],
    };
    const { area } = editor(undefined, routes(), [items]);
    const { unmount } = await render(<EmployeeEditor area={area} employee={storedDetail()} onClose={() => {}} />);
    await settle();
    await find('items');
    expect(toolAccess().textContent).toContain('1 operation granted');
    await act(async () => ([...toolAccess().querySelectorAll('button')].find((button) => button.textContent?.startsWith('Custom')) as HTMLButtonElement).click());
    const rows = () => [...toolAccess().querySelectorAll('.employee-operation-list li')];
    expect(rows().map((row) => [row.querySelector('input')!.disabled, row.textContent!.includes('Ambiguous id — cannot be granted')])).toEqual([
      [true, true],
      [true, true],
      [false, false],
    ]);
    expect(rows()[2]!.textContent).toContain('Requires approval');
    await typeInto(toolAccess().querySelector('.employee-operation-list input')!, 'nothing here');
    expect(toolAccess().textContent).toContain('No operations match this filter.');
    await typeInto(toolAccess().querySelector('.employee-operation-list input')!, 'create');
    expect(rows()).toHaveLength(1);
    // The last granted operation unchecked: the publisher has no grant left.
    await act(async () => (rows()[0]!.querySelector('input') as HTMLInputElement).click());
    expect(toolAccess().textContent).toContain('0 operations granted');
    expect(toolAccess().querySelector('.employee-operation-list')).toBeNull();
    await unmount();
  });
});
