// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { EmployeeEditor } from './EmployeeEditor';
import { json, kTestApiBase, scriptedVendor, type Route } from './testVendor';
import type { EmployeeDetail } from './employeeService';
import { defaultSelection, type ModelSelection } from './modelConnection';

const deployed = { id: 'dep-new', skill_slug: 'helper', name: 'Helper', mode: 'always_on', status: 'pending', created_at: '', updated_at: '' };
const kCatalog = {
  models: [
    { model_id: 'opus-4-8', label: 'Opus 4.8' },
    { model_id: 'sonnet-5', label: 'Sonnet 5', recommended: true },
  ],
  supports_custom_model_id: false,
  notice: 'Private models run in your organization.',
};

function setUp(extra: Route[] = []) {
  const vendor = scriptedVendor([
    ...extra,
    { method: 'POST', path: '/publishers/tavro-agent/deploy', answers: [json({ data: deployed })] },
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [deployed] })] },
    { method: 'GET', path: '/publishers/tavro-agent/private-models', answers: [json({ data: kCatalog })] },
  ]);
  const openUrl = vi.fn();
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
    openUrl,
  });
  return { vendor, area, openUrl };
}

const dialog = () => document.querySelector('[role="dialog"]')!;
const submit = () => dialog().querySelector('button[type="submit"]') as HTMLButtonElement;
const providerSelect = () => dialog().querySelector('.employee-model select') as HTMLSelectElement;
const labelled = (text: string) =>
  [...dialog().querySelectorAll('label')].find((element) => element.textContent?.startsWith(text))?.querySelector('input, select, textarea') as HTMLInputElement | null;
const chipInput = () => dialog().querySelector('input[aria-label="Add a fallback model"]') as HTMLInputElement;
const chips = () => [...dialog().querySelectorAll('.employee-fallback-models li')].map((chip) => chip.firstChild?.textContent);
const posts = (vendor: { sent: Request[] }) => vendor.sent.filter((request) => request.method !== 'GET');

const typeInto = async (element: HTMLInputElement | HTMLTextAreaElement, value: string) => {
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const choose = async (select: HTMLSelectElement, value: string) =>
  act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
const press = async (element: HTMLElement, key: string) =>
  act(async () => {
    element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });

// A draft that passes every rule before the model section.
async function fillProfile() {
  await typeInto(dialog().querySelector('input')!, 'Helper');
  await typeInto(dialog().querySelector('textarea')!, 'Help out.');
}

const stored = (model: Partial<ModelSelection>): EmployeeDetail => ({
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
  model: { ...defaultSelection(null), ...model },
  secretKeys: [],
  template: null,
  toolPresets: ['live_data'],
  approvalPolicy: 'allow_mutations',
  visibility: null,
  bundle: { instructions: [{ kind: 'skill', path: 'SKILL.md', content: '---\nname: "scout"\ndescription: "Scout - virtual employee"\n---\n# Scout\n\nFind things.' }], assets: [] },
  instructions: [],
  credentials: [],
  toolRefs: [],
  managed: {},
});
const kNoProposal: Route = { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals', answers: [json({ message: 'none' }, 404)] };

describe('the employee model section', () => {
  it('lists the seven providers with their source, the unaccepted ones "Soon", and holds the save on one', async () => {
    const { area, vendor } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    await fillProfile();
    const options = [...providerSelect().options];
    expect(options.map((option) => option.textContent)).toEqual([
      'Tavro Models · Tavro',
      'Tavro Private Models · Tavro',
      'Claude Code · Anthropic · Soon',
      'Codex · OpenAI',
      'Your provider keys · Any provider',
      'Antigravity · Google · Soon',
      'Grok · xAI · Soon',
    ]);
    expect(options.filter((option) => option.title !== '').map((option) => option.title)).toEqual(Array(3).fill('Tavro Cloud does not accept this connection yet (tavro-vorn#298).'));
    expect(dialog().textContent).toContain('Routed through the Tavro Models gateway.');
    await choose(providerSelect(), 'claude_code');
    expect(dialog().textContent).toContain("Tavro Cloud can't run Employees on Claude Code yet; it is being added in tavro-vorn#298. Your choices here stay in the editor until then.");
    expect(submit().title).toBe("Tavro Cloud can't run Employees on Claude Code yet (tavro-vorn#298).");
    expect(labelled('Credential reference')).not.toBeNull();
    await act(async () => submit().click());
    expect(posts(vendor)).toHaveLength(0);
    await unmount();
  });

  it('names a stored connection the table does not know and keeps it offered', async () => {
    const { area } = setUp([kNoProposal]);
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} employee={stored({ provider: 'tavro_models' })} />);
    expect(providerSelect().value).toBe('tavro_models');
    expect(dialog().textContent).toContain('Connection "tavro_models" reported by Tavro Cloud.');
    expect(submit().disabled).toBe(false);
    await unmount();
  });

  it('shows Codex authentication with its hints and opens the terms in the browser', async () => {
    const { area, openUrl } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    await choose(providerSelect(), 'codex');
    const text = dialog().textContent!;
    expect(text).toContain("Bill inference to the owner's ChatGPT/Codex sign-in (auth.json).");
    expect(text).toContain('Bill inference to an OpenAI platform API key.');
    expect(text).toContain("OpenAI's Sign in with ChatGPT terms allow only requests that come from the subscriber's own activity");
    const link = [...dialog().querySelectorAll('a')].find((anchor) => anchor.textContent === "Read OpenAI's terms")!;
    await act(async () => link.click());
    expect(openUrl).toHaveBeenCalledWith('https://openai.com/policies/');
    await unmount();
  });

  it.each([
    ['codex', false, "When Codex can't serve, use", 'Your Codex credentials only serve your own runs. People who hire this Employee never use them.'],
    ['provider_keys', true, "When your keys can't serve, use", 'Everyone who hires this Employee runs this model. Your Codex credentials only serve your own runs.'],
  ])('the %s owner fallback offers the private models or none, published for hires %s', async (provider, published, label, note) => {
    const { area } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} publishedForHires={published} />);
    await choose(providerSelect(), provider);
    await settle();
    const select = labelled(label) as unknown as HTMLSelectElement;
    expect([...select.options].map((option) => option.textContent)).toEqual(['No fallback', 'Opus 4.8', 'Sonnet 5']);
    if (provider === 'provider_keys') await choose(select, 'opus-4-8');
    expect(dialog().textContent).toContain(note);
    expect(dialog().textContent!.includes('This changes your own copy. Hires run the model under Model for hires.')).toBe(published);
    await unmount();
  });

  it('deploys the fallback chips in order and the model config, the main model never offered', async () => {
    const { area, vendor } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    await fillProfile();
    await choose(providerSelect(), 'tavro_private_models');
    await settle();
    // The recommended private model fills the empty id.
    expect(labelled('Model ID')!.value).toBe('sonnet-5');
    expect(dialog().textContent).toContain('In catalog: Sonnet 5 (sonnet-5)');
    expect(dialog().textContent).toContain('Private models run in your organization.');
    expect([...dialog().querySelectorAll('.employee-fallback-models datalist option')].map((option) => (option as HTMLOptionElement).value)).toEqual(['opus-4-8']);
    expect(chipInput().placeholder).toBe("Add a fallback model, or leave blank for Tavro's defaults");
    await typeInto(chipInput(), 'opus-4-8');
    await press(chipInput(), 'Enter');
    await typeInto(chipInput(), 'mini-3');
    await press(chipInput(), ',');
    await typeInto(chipInput(), 'spare');
    await press(chipInput(), 'Enter');
    expect(chips()).toEqual(['opus-4-8', 'mini-3', 'spare']);
    expect(chipInput().placeholder).toBe('Add another fallback model…');
    await press(chipInput(), 'Backspace');
    expect(chips()).toEqual(['opus-4-8', 'mini-3']);
    const config = labelled('Model config (JSON)') as unknown as HTMLTextAreaElement;
    expect(config.placeholder).toBe('{"temperature":0.2}');
    await typeInto(config, '[0.2]');
    expect(submit().title).toBe('Model config must be a JSON object, e.g. {"temperature":0.2}.');
    expect(config.getAttribute('aria-invalid')).toBe('true');
    await typeInto(config, '{"temperature": ');
    expect(submit().title).toBe('Model config must be valid JSON.');
    await typeInto(config, '{"temperature": 0.2}');
    await typeInto(labelled('Model ID')!, 'unlisted-1');
    expect(submit().title).toBe('This private model catalog only accepts listed model IDs.');
    await typeInto(labelled('Model ID')!, 'sonnet-5');
    expect(submit().title).toBe('');
    await act(async () => submit().click());
    await settle();
    const body = await posts(vendor)[0]!.json();
    expect(body.workload.execution).toMatchObject({
      llm_connection: { provider: 'tavro_private_models' },
      model_id: 'sonnet-5',
      fallback_models: ['opus-4-8', 'mini-3'],
      model_config: { temperature: 0.2 },
    });
    await unmount();
  });

  it('saves nothing for an untouched employee with fallback models and a model config, and clears a removed config', async () => {
    const route: Route = {
      method: 'PATCH',
      path: '/publishers/tavro-agent/deployments/dep-1/managed',
      answers: [
        (request) =>
          json({ data: { deployment: { ...deployed, id: 'dep-1', name: 'Scout' }, reconciliation: { request_id: request.headers.get('Idempotency-Key'), state: 'applied' } } }),
      ],
    };
    const { area, vendor } = setUp([kNoProposal, route]);
    const employee = stored({ fallbackModels: ['a', 'b'], modelConfig: { temperature: 0.5 } });
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} employee={employee} />);
    expect(chips()).toEqual(['a', 'b']);
    const config = labelled('Model config (JSON)') as unknown as HTMLTextAreaElement;
    expect(config.value).toBe('{\n  "temperature": 0.5\n}');
    await act(async () => submit().click());
    await settle();
    expect(posts(vendor)).toHaveLength(0);
    await typeInto(config, '');
    await act(async () => submit().click());
    await settle();
    const body = await posts(vendor)[0]!.json();
    expect(body.workload_patch).toMatchObject({ clear_model_config: true, fallback_models: ['a', 'b'] });
    await unmount();
  });
  it('shows the stored key and turns the save into an approval while the credential rotates', async () => {
    const { area } = setUp([kNoProposal]);
    const employee = stored({
      provider: 'provider_keys',
      credentialRef: 'tavro-secrets://v/i/key',
      providerKeyCredentials: [{ provider: 'openai', secretRef: 'tavro-secrets://v/i/key' }],
      ownerFallback: { modelId: 'opus-4-8', fallbackModels: [] },
      modelId: 'gpt-5',
    });
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} employee={employee} />);
    await settle();
    expect(dialog().querySelector('.employee-credential-line')?.textContent).toBe('Key: tavro-secrets://v/i/key');
    expect(submit().textContent).toBe('Save changes');
    const toggle = () => [...dialog().querySelectorAll('button')].find((button) => /^(Rotate credential…|Keep current credential)$/.test(button.textContent ?? ''))!;
    await act(async () => toggle().click());
    expect(dialog().querySelector('.employee-credential-line')?.textContent).toBe('Key: Selected in Tavro Passwords during approval');
    expect(submit().textContent).toBe('Continue to approval');
    expect(toggle().textContent).toBe('Keep current credential');
    await act(async () => toggle().click());
    expect(submit().textContent).toBe('Save changes');
    await unmount();
  });
});

describe('the instruction import', () => {
  it('takes a folder with its inner paths: SKILL.md fills the skill, other files become resources', async () => {
    const { area } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    const input = [...dialog().querySelectorAll('label')].find((label) => label.textContent?.startsWith('Browse folder...'))!.querySelector('input') as HTMLInputElement;
    expect(input.hasAttribute('webkitdirectory')).toBe(true);
    const file = (path: string, text: string) => {
      const made = new File([text], path.split('/').pop()!, { type: 'text/markdown' });
      Object.defineProperty(made, 'webkitRelativePath', { value: path });
      return made;
    };
    Object.defineProperty(input, 'files', { value: [file('bot/SKILL.md', '# Folder Bot\n\nHelp.'), file('bot/notes/plan.txt', 'Plan.')], configurable: true });
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    // The files are read asynchronously: wait for the read, not a fixed number of turns.
    await vi.waitFor(async () => {
      await settle();
      expect((dialog().querySelector('textarea') as HTMLTextAreaElement).value).toContain('Help.');
    });
    expect((dialog().querySelector('input') as HTMLInputElement).value).toBe('Folder Bot');
    expect(dialog().textContent).toContain('1 resource packaged: bot/notes/plan.txt');
    await unmount();
  });
  it('walks a folder dropped on the import area and reports its hidden file', async () => {
    const { area } = setUp();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={() => {}} />);
    const entry = (fullPath: string, text: string) => ({
      isFile: true,
      isDirectory: false,
      name: fullPath.split('/').pop()!,
      fullPath,
      file: (done: (file: File) => void) => done(new File([text], fullPath.split('/').pop()!)),
    });
    const children = [entry('/kit/SKILL.md', '# Kit\n\nBuild.'), entry('/kit/.env', 'SECRET=1')];
    const folder = { isFile: false, isDirectory: true, name: 'kit', fullPath: '/kit', createReader: () => ({ readEntries: (done: (entries: unknown[]) => void) => done(children.splice(0)) }) };
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: { items: [{ kind: 'file', webkitGetAsEntry: () => folder, getAsFile: () => null }] } });
    await act(async () => dialog().querySelector('[data-testid="employee-import-area"]')!.dispatchEvent(drop));
    await settle();
    expect((dialog().querySelector('input') as HTMLInputElement).value).toBe('Kit');
    expect(dialog().textContent).toContain('1 skipped: kit/.env (hidden file)');
    await unmount();
  });
});
