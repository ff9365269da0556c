// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { wire } from '../bridge/native';
import { render, settle } from '../test/render';
import { areaOver } from './testArea';
import { EmployeeDetailScreen } from './EmployeeDetailScreen';
import { kProfileCheckFailed, PublicProfileSection } from './PublicProfileSection';
import { json, kTestApiBase, scriptedVendor, type Answer } from './testVendor';

const kTemplates = '/organizations/org-1/templates';
const kProfile = '/organizations/org-1/templates/ada-helper/profile';
const kAvatar = '/organizations/org-1/templates/ada-helper/avatar';

const template = (extra: Record<string, unknown> = {}) => ({
  source_deployment_id: 'dep-1',
  slug: 'ada-helper',
  display_name: 'Ada Helper',
  active: true,
  listed: true,
  review_state: 'approved',
  ...extra,
});

type Size = { width: number; height: number } | null;

function setup(options: { templates?: Answer[]; profile?: Answer[]; remove?: Answer[]; hired?: boolean; measure?: (blob: Blob) => Promise<Size> } = {}) {
  const vendor = scriptedVendor([
    { method: 'GET', path: kTemplates, answers: options.templates ?? [json({ data: [template()] })] },
    { method: 'GET', path: kProfile, answers: options.profile ?? [json({ data: { avatar_url: '/media/ada.png' } })] },
    { method: 'DELETE', path: kAvatar, answers: options.remove ?? [new Response(null, { status: 204 })] },
  ]);
  const node = (
    <PublicProfileSection
      client={vendor.client}
      deploymentId="dep-1"
      hired={options.hired ?? false}
      organization={{ id: 'org-1', name: 'Acme' }}
      profileId={() => 'p1'}
      apiBase={kTestApiBase}
      site="tavro.ai"
      vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }}
      {...(options.measure === undefined ? {} : { measure: options.measure })}
    />
  );
  return { vendor, node };
}

async function open(options: Parameters<typeof setup>[0] = {}) {
  const made = setup(options);
  const view = await render(made.node);
  await settle();
  await settle();
  return { ...made, ...view };
}

const text = () => document.body.textContent ?? '';
const button = (name: string) => [...document.body.querySelectorAll('button')].find((candidate) => candidate.textContent === name) as HTMLButtonElement | undefined;
const click = async (name: string) => {
  await act(async () => button(name)?.click());
  await settle();
  await settle();
};
const problems = () => [...document.body.querySelectorAll('.public-picture-problems li')].map((item) => item.textContent);
const reads = (vendor: ReturnType<typeof setup>['vendor'], path: string, method = 'GET') =>
  vendor.sent.filter((request) => request.method === method && new URL(request.url).pathname === path).length;

const picture = (name: string, type: string, size = 16) => new File([new Uint8Array(size).map((_, at) => at % 251)], name, { type });

async function drop(file: File) {
  const target = document.body.querySelector('section[aria-label="Full-length picture"]')!;
  const event = new Event('drop', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'dataTransfer', { value: { files: [file] } });
  await act(async () => {
    target.dispatchEvent(event);
  });
  await settle();
  await settle();
}

async function pick(file: File) {
  const input = document.body.querySelector('input[type="file"]') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  await act(async () => {
    input.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
  await settle();
}

// The desktop shell at the bridge's wire: takes each command request and answers it.
type Call = { command: string; headers: Record<string, string>; body: Uint8Array };
let shellListener: ((event: Event) => void) | null = null;
function desktopShell(answer: (call: Call) => { kind: 'R' | 'E'; value: unknown }) {
  const calls: Call[] = [];
  shellListener = (event) => {
    event.preventDefault();
    const detail = (event as CustomEvent<string>).detail;
    if (detail === '') return;
    const [id, command, rest] = detail.split(wire.separator) as [string, string, string];
    const body = detail.slice(id.length + command.length + rest.length + 3);
    const headers = Object.fromEntries(
      rest
        .slice(1)
        .split('&')
        .map((pair) => pair.split('=').map(decodeURIComponent) as [string, string]),
    );
    const call = { command, headers, body: Uint8Array.from(atob(body), (char) => char.charCodeAt(0)) };
    calls.push(call);
    const reply = answer(call);
    setTimeout(() => document.dispatchEvent(new CustomEvent(wire.reply, { detail: `${id}${wire.separator}${reply.kind}${JSON.stringify(reply.value)}` })), 0);
  };
  document.addEventListener(wire.request, shellListener);
  return calls;
}

afterEach(() => {
  if (shellListener !== null) document.removeEventListener(wire.request, shellListener);
  shellListener = null;
  vi.unstubAllGlobals();
});

const fits = async () => ({ width: 1000, height: 1500 });

describe('PublicProfileSection', () => {
  it('shows nothing and no error when the template list answers 403', async () => {
    const { vendor, container } = await open({ templates: [json({ message: 'Forbidden' }, 403)] });
    expect(reads(vendor, kTemplates)).toBe(1);
    expect(container.textContent).toBe('');
    expect(reads(vendor, kProfile)).toBe(0);
  });

  it('shows nothing for a deployment that is not published, and asks nothing for a hired one', async () => {
    const unpublished = await open({ templates: [json({ data: [template({ source_deployment_id: 'dep-2' })] })] });
    expect(unpublished.container.textContent).toBe('');
    await unpublished.unmount();
    const hired = await open({ hired: true });
    expect(hired.vendor.sent).toHaveLength(0);
    expect(hired.container.textContent).toBe('');
  });

  it('says why the profile could not be checked', async () => {
    await open({ templates: [json({ message: 'down' }, 503)] });
    expect(document.body.querySelector('[role="alert"]')?.textContent).toBe(kProfileCheckFailed);
    expect(document.body.textContent).not.toContain('HTTP');
  });

  it('shows the heading, the listing line and the current picture resolved on the vendor base', async () => {
    await open();
    expect(text()).toContain('Public profile');
    expect(text()).toContain('Full-length picture and intro videos for Ada Helper on tavro.ai. Neither is required.');
    expect(document.body.querySelector('.public-profile-listing')?.textContent).toBe('Listed on tavro.ai.');
    expect(text()).toContain('PNG, JPEG or WebP, up to 5 MiB.');
    expect(text()).toContain('Tavro keeps the whole picture. Choose a file or drop it here.');
    expect(document.body.querySelector('figure img')?.getAttribute('src')).toBe(`${kTestApiBase}/media/ada.png`);
    expect(text()).toContain('The whole picture, as uploaded');
    expect(button('Replace picture')).toBeDefined();
    expect(button('Remove picture')).toBeDefined();
  });

  it('stays usable after a failed profile read, showing the load error and no picture', async () => {
    await open({ profile: [json({ message: 'nope' }, 500)] });
    expect(text()).toContain('The current picture could not be loaded. Reload the Employee to try again.');
    expect(text()).not.toContain('HTTP 500');
    expect(text()).toContain("No full-length picture. tavro.ai shows a box saying Acme hasn't added Ada's full-length picture yet.");
    expect(button('Choose picture')?.disabled).toBe(false);
    expect(button('Remove picture')).toBeUndefined();
  });

  it('does not show the picture of a template taken down', async () => {
    await open({ templates: [json({ data: [template({ active: false })] })] });
    expect(text()).toContain('Not listed on tavro.ai: taken down by Tavro.');
    expect(text()).toContain("Tavro took Ada Helper down, so the picture can't be shown.");
    expect(document.body.querySelector('figure img')).toBeNull();
  });
});

describe('choosing a picture', () => {
  it('lists both dimension problems of a 4000 × 5000 JPEG and offers no upload', async () => {
    await open({ measure: async () => ({ width: 4000, height: 5000 }) });
    await drop(picture('tall.jpg', 'image/jpeg'));
    expect(problems()).toEqual([
      'This picture is 20,000,000 pixels. Use a picture with no more than 16,777,216 pixels.',
      'This picture is 4000 × 5000. Use a full-length 2:3 picture with width divided by height between 0.64-0.70.',
    ]);
    expect(button('Upload picture')).toBeUndefined();
  });

  it('refuses a 5,300,000-byte PNG before measuring it', async () => {
    const measure = vi.fn(fits);
    await open({ measure });
    await pick(picture('big.png', 'image/png', 5_300_000));
    expect(problems()).toEqual(['This picture is 5.1 MiB. Employee pictures are up to 5 MiB.']);
    expect(measure).not.toHaveBeenCalled();
  });

  it('measures a sideways photo as displayed, honouring its orientation', async () => {
    // Stored 1500 × 1000 with an orientation tag that turns it upright.
    const decode = vi.fn(async (_blob: Blob, options?: ImageBitmapOptions) => {
      const upright = options?.imageOrientation === 'from-image';
      return { width: upright ? 1000 : 1500, height: upright ? 1500 : 1000, close: () => {} };
    });
    vi.stubGlobal('createImageBitmap', decode);
    await open();
    await pick(picture('sideways.jpg', 'image/jpeg'));
    expect(decode).toHaveBeenCalledTimes(1);
    expect(problems()).toEqual([]);
    expect(text()).toContain('Preview');
    expect(text()).toContain('The whole picture, head to toe');
    expect(text()).toContain('Uploading replaces the current picture straight away.');
    expect(document.body.querySelector('.public-picture-preview img')?.getAttribute('src')).toMatch(/^data:image\/jpeg;base64,/);
    expect(button('Upload picture')?.disabled).toBe(false);
  });

  it('shows only the second choice when it comes while the first is still measured', async () => {
    const pending: Array<(size: Size) => void> = [];
    await open({ measure: () => new Promise<Size>((resolve) => pending.push(resolve)) });
    await drop(picture('first.png', 'image/png'));
    expect(text()).toContain('Checking the picture...');
    expect(button('Replace picture')?.disabled).toBe(true);
    await drop(picture('second.png', 'image/png'));
    expect(pending).toHaveLength(2);
    await act(async () => pending[1]!({ width: 1000, height: 1500 }));
    await settle();
    await settle();
    // The first one's late, bad answer changes nothing.
    await act(async () => pending[0]!({ width: 500, height: 500 }));
    await settle();
    expect(problems()).toEqual([]);
    expect(document.body.querySelector('.public-picture-preview img')?.getAttribute('alt')).toBe('Preview of second.png');
    expect(text()).not.toContain('Checking the picture...');
  });

  it('drops the choice on Cancel', async () => {
    await open({ measure: fits });
    await drop(picture('a.webp', 'image/webp'));
    await click('Cancel');
    expect(text()).not.toContain('Preview');
    expect(button('Replace picture')).toBeDefined();
  });
});

describe('the section', () => {
  it('holds the picture, then the intro videos, then, last, the model for hires', async () => {
    await open();
    const headings = [...document.body.querySelectorAll('section[aria-label="Public profile"] h3, section[aria-label="Public profile"] h4')].map((node) => node.textContent);
    const at = (name: string) => headings.findIndex((heading) => heading?.startsWith(name));
    expect(at('Full-length picture')).toBeGreaterThan(-1);
    expect(at('Full-length picture')).toBeLessThan(at('Intro videos'));
    expect(at('Intro videos')).toBeLessThan(at('Model for hires'));
  });
});

describe('a host that looked the template up', () => {
  it('renders its lookup and sends none of its own', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: kProfile, answers: [json({ data: { avatar_url: '/media/ada.png' } })] }]);
    await render(
      <PublicProfileSection
        client={vendor.client}
        deploymentId="dep-1"
        hired={false}
        organization={{ id: 'org-1', name: 'Acme' }}
        profileId={() => 'p1'}
        lookup={{ found: null, error: 'Published Employees could not be loaded (HTTP 500)' }}
        apiBase={kTestApiBase}
        site="tavro.ai"
        vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }}
      />,
    );
    await settle();
    expect(text()).toContain(kProfileCheckFailed);
    expect(vendor.sent.some((request) => new URL(request.url).pathname === kTemplates)).toBe(false);
  });
});

describe('uploading and removing', () => {
  it.each([
    ['listed', template(), 'Picture uploaded. tavro.ai shows it within about five minutes.'],
    ['not listed', template({ listed: false }), 'Picture uploaded. tavro.ai shows it once it lists Ada Helper.'],
  ])('uploads the exact bytes through the raw-body command when %s', async (_label, row, notice) => {
    const calls = desktopShell(() => ({ kind: 'R', value: { status: 200, body: '{"data":{"avatar_url":"/media/new.png"}}' } }));
    const { vendor } = await open({
      templates: [json({ data: [row] })],
      profile: [json({ data: { avatar_url: '/media/ada.png' } }), json({ data: { avatar_url: '/media/new.png' } })],
      measure: fits,
    });
    const file = picture('Ada é.png', 'image/png', 300);
    await pick(file);
    await click('Upload picture');
    expect(calls.map((call) => call.command)).toEqual(['employee_media_upload_picture']);
    expect(calls[0]!.headers).toEqual({
      'x-file-name': 'Ada%20%C3%A9.png',
      'x-profile-id': 'p1',
      'x-organization-id': 'org-1',
      'x-template-slug': 'ada-helper',
      'x-content-type': 'image/png',
    });
    expect(calls[0]!.body).toEqual(new Uint8Array(await file.arrayBuffer()));
    expect(document.body.querySelector('[role="status"]')?.textContent).toBe(notice);
    expect(text()).not.toContain('Preview');
    expect(reads(vendor, kProfile)).toBe(2);
    expect(document.body.querySelector('figure img')?.getAttribute('src')).toBe(`${kTestApiBase}/media/new.png`);
  });

  it.each([
    ['a 403 without a code is the owner refusal', { kind: 'R' as const, value: { status: 403, body: '{"message":"Forbidden"}' } }, 'Only the owner of Acme can change this picture.'],
    ['a coded refusal shows its message', { kind: 'R' as const, value: { status: 422, body: '{"error":"avatar_rejected","message":"Faces only."}' } }, 'Faces only.'],
    ['a server error without a code', { kind: 'R' as const, value: { status: 500, body: 'oops' } }, 'The picture could not be uploaded (HTTP 500)'],
    ['the backend refusing', { kind: 'E' as const, value: 'Employee pictures are up to 5 MiB.' }, 'Employee pictures are up to 5 MiB.'],
  ])('%s', async (_label, reply, shown) => {
    desktopShell(() => reply);
    const { vendor } = await open({ measure: fits });
    await pick(picture('a.png', 'image/png'));
    await click('Upload picture');
    expect(document.body.querySelector('.public-picture [role="alert"]')?.textContent).toBe(shown);
    // The choice stays for another try.
    expect(button('Upload picture')?.disabled).toBe(false);
    expect(reads(vendor, kProfile)).toBe(1);
  });

  it('needs the desktop app', async () => {
    await open({ measure: fits });
    await pick(picture('a.png', 'image/png'));
    await click('Upload picture');
    expect(document.body.querySelector('.public-picture [role="alert"]')?.textContent).toBe('Uploading needs the Tavro Desktop app.');
  });

  it.each([
    ['listed', template(), 'Picture removed. tavro.ai stops showing it within about five minutes.'],
    ['not listed', template({ review_state: 'pending' }), 'Picture removed.'],
  ])('removes the picture only once confirmed when %s', async (_label, row, notice) => {
    const { vendor } = await open({
      templates: [json({ data: [row] })],
      profile: [json({ data: { avatar_url: '/media/ada.png' } }), json({ data: { avatar_url: null } })],
    });
    await click('Remove picture');
    expect(text()).toContain('Remove the full-length picture?');
    // Only the confirmation's button is left under that name.
    expect(document.body.querySelectorAll('.public-picture-actions button')).toHaveLength(1);
    await click('Keep it');
    expect(text()).not.toContain('Remove the full-length picture?');
    expect(reads(vendor, kAvatar, 'DELETE')).toBe(0);

    await click('Remove picture');
    await click('Remove picture');
    expect(reads(vendor, kAvatar, 'DELETE')).toBe(1);
    expect(document.body.querySelector('[role="status"]')?.textContent).toBe(notice);
    expect(reads(vendor, kProfile)).toBe(2);
    expect(text()).toContain("No full-length picture. tavro.ai shows a box saying Acme hasn't added Ada's full-length picture yet.");
  });

  it('shows the owner refusal of a removal and keeps the confirmation', async () => {
    await open({ remove: [json({ error: 'managed_agent_profile_owner_required', message: 'Owner only' }, 403)] });
    await click('Remove picture');
    await click('Remove picture');
    expect(document.body.querySelector('.public-picture [role="alert"]')?.textContent).toBe('Only the owner of Acme can change this picture.');
    expect(button('Keep it')).toBeDefined();
  });
});

describe('on the detail screen', () => {
  async function screen(item: Record<string, unknown>, organization: { id: string; name: string } | null) {
    const { area, vendor } = areaOver(
      [
        { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [{ id: 'dep-1', skill_slug: 'ada', name: 'Ada', mode: 'job', status: 'running', ...item }] })] },
        { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: {} })] },
        { method: 'GET', path: kTemplates, answers: [json({ data: [template()] })] },
        { method: 'GET', path: kProfile, answers: [json({ data: { avatar_url: null } })] },
      ],
      { invoke: vi.fn(async () => []) as never },
    );
    await area.roster.refresh();
    await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} activeProfileId={() => 'p1'} activeOrganization={() => organization} />);
    await settle();
    await settle();
    await settle();
    return vendor;
  }

  it.each([
    ['shown for a managed employee of a known organization', {}, { id: 'org-1', name: 'Acme' }, true],
    ['not for a hired employee', { run_kinds: [{ name: 'task' }] }, { id: 'org-1', name: 'Acme' }, false],
    ['not before the organization is known', {}, null, false],
  ])('the section is %s', async (_label, item, organization, shown) => {
    const vendor = await screen(item, organization);
    expect(document.body.querySelector('section[aria-label="Public profile"]') !== null).toBe(shown);
    expect(reads(vendor, kTemplates)).toBe(shown ? 1 : 0);
  });
});
