import { describe, expect, it } from 'vitest';
import {
  listingLine,
  lookupTemplate,
  publicProfileContext,
  readTemplateProfile,
} from './publicProfile';
import { json, kTestApiBase, scriptedVendor } from './testVendor';
import { EmployeeMediaError, mediaError, mediaFailureText } from './mediaErrors';

describe('mediaError', () => {
  it.each([
    ['a code and its message', 409, { error: 'intro_video_limit', message: '  Too many videos ', details: { max: 3 } }, 'Too many videos', 'intro_video_limit', { max: 3 }],
    ['a code with a blank message', 500, { error: 'storage_down', message: '   ' }, 'The picture could not be uploaded (HTTP 500)', 'storage_down', null],
    ['an error that is no code, details dropped', 400, { error: 'Bad Thing', message: 'ignored', details: { a: 1 } }, 'The picture could not be uploaded (HTTP 400)', null, null],
    ['an error object is no code', 422, { error: { message: 'nested' } }, 'The picture could not be uploaded (HTTP 422)', null, null],
    ['the body as JSON text', 403, '{"error":"managed_agent_profile_owner_required","message":"Owner only"}', 'Owner only', 'managed_agent_profile_owner_required', null],
    ['no status and no body', null, undefined, 'The picture could not be uploaded', null, null],
  ])('%s', (_label, status, body, message, code, details) => {
    const error = mediaError(status, body, 'The picture could not be uploaded');
    expect(error).toBeInstanceOf(EmployeeMediaError);
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
    expect(error.details).toEqual(details);
    expect(error.status).toBe(status);
  });
});

describe('mediaFailureText', () => {
  it.each([
    ['the owner code', mediaError(409, { error: 'managed_agent_profile_owner_required', message: 'x' }, 'f'), 'Acme', 'Only the owner of Acme can change this picture.'],
    ['a 403 without a code', mediaError(403, { message: 'Forbidden' }, 'f'), 'Acme', 'Only the owner of Acme can change this picture.'],
    ['a 403 without a code, no organization name', mediaError(403, '', 'f'), '  ', 'Only the owner of this organization can change this picture.'],
    ['a 403 with another code', mediaError(403, { error: 'template_locked', message: 'Locked' }, 'f'), 'Acme', 'Locked'],
    ['any other error', new Error('Request failed: refused'), 'Acme', 'Request failed: refused'],
    ['something that is no error', 'boom', 'Acme', 'Something went wrong.'],
  ])('%s', (_label, error, organization, expected) => {
    expect(mediaFailureText(error, organization, 'picture')).toBe(expected);
  });

  it('names what was refused', () => {
    expect(mediaFailureText(mediaError(403, null, 'f'), 'Acme', 'video')).toBe('Only the owner of Acme can change this video.');
  });
});

describe('listingLine', () => {
  const base = { active: true, listed: true, reviewState: null as string | null, reviewReason: null as string | null };
  it.each([
    ['taken down wins over everything', { ...base, active: false, reviewState: 'rejected' }, 'Not listed on tavro.ai: taken down by Tavro.', false],
    ['rejected with a reason', { ...base, reviewState: 'rejected', reviewReason: 'Blurry picture.' }, 'Not listed on tavro.ai: rejected by Tavro. Blurry picture.', false],
    ['rejected without one', { ...base, reviewState: 'rejected' }, 'Not listed on tavro.ai: rejected by Tavro.', false],
    ['pending review', { ...base, reviewState: 'pending' }, "Not listed on tavro.ai yet: waiting for Tavro's review.", false],
    ['listed', { ...base, reviewState: 'approved' }, 'Listed on tavro.ai.', true],
    ['hidden', { ...base, listed: false }, 'Not listed on tavro.ai: hidden by you.', false],
  ])('%s', (_label, template, text, listed) => {
    expect(listingLine(template, 'tavro.ai')).toEqual({ text, listed });
  });

  it('gives the other panels only the listed case as listed', () => {
    const template = { organizationId: 'org-1', slug: 'ada', displayName: 'Ada Lovelace', active: true, listed: true, reviewState: 'pending', reviewReason: null };
    expect(publicProfileContext(template, '', 'tavro.ai')).toEqual({
      organizationId: 'org-1',
      organizationName: 'this organization',
      slug: 'ada',
      displayName: 'Ada Lovelace',
      site: 'tavro.ai',
      listed: false,
      active: true,
    });
  });
});

describe('lookupTemplate', () => {
  const templates = (answer: Response) => scriptedVendor([{ method: 'GET', path: /^\/organizations\/[^/]+\/templates$/, answers: [answer] }]);

  it("finds the template made from this deployment and reads its members", async () => {
    const vendor = templates(
      json({
        data: [
          { source_deployment_id: 'dep-2', slug: 'other', display_name: 'Other' },
          { source_deployment_id: 'dep-1', slug: 'ada', display_name: 'Ada', active: false, listed: true, review_state: 'rejected', review_reason: 'No.' },
        ],
      }),
    );
    await expect(lookupTemplate(vendor.client, 'org/1', 'dep-1')).resolves.toEqual({
      found: { organizationId: 'org/1', slug: 'ada', displayName: 'Ada', active: false, listed: true, reviewState: 'rejected', reviewReason: 'No.' },
      error: null,
    });
    expect(new URL(vendor.sent[0]!.url).pathname).toBe('/organizations/org%2F1/templates');
  });

  it.each([
    ['a 403: no public profile and no error', json({ message: 'Forbidden' }, 403), { found: null, error: null }],
    ['no template of this deployment', json({ data: [{ source_deployment_id: 'dep-9', slug: 'x' }] }), { found: null, error: null }],
    ['a server error', json({ message: 'down' }, 500), { found: null, error: 'Published Employees could not be loaded (HTTP 500)' }],
    ['a coded error', json({ error: 'org_suspended', message: 'The organization is suspended.' }, 409), { found: null, error: 'The organization is suspended.' }],
  ])('%s', async (_label, answer, expected) => {
    await expect(lookupTemplate(templates(answer).client, 'org-1', 'dep-1')).resolves.toEqual(expected);
  });

  it('a lost connection is the fallback alone', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: '/organizations/org-1/templates', answers: [new TypeError('Failed to fetch')] }]);
    await expect(lookupTemplate(vendor.client, 'org-1', 'dep-1')).resolves.toEqual({ found: null, error: 'Published Employees could not be loaded' });
  });
});

describe('readTemplateProfile', () => {
  const profile = (answer: Response) => scriptedVendor([{ method: 'GET', path: '/organizations/org-1/templates/my%20slug/profile', answers: [answer] }]).client;
  const template = { organizationId: 'org-1', slug: 'my slug' };

  it.each([
    ['a relative address, resolved on the base', { avatar_url: '/media/ada.png?v=2' }, `${kTestApiBase}/media/ada.png?v=2`],
    ['an absolute address on the base', { avatar_url: `${kTestApiBase}/m/a.webp` }, `${kTestApiBase}/m/a.webp`],
    ['no picture', { avatar_url: null }, null],
  ])('%s', async (_label, data, expected) => {
    await expect(readTemplateProfile(profile(json({ data })), template, kTestApiBase)).resolves.toEqual({ avatarUrl: expected });
  });

  it.each([['https://cdn.elsewhere.test/a.png'], ['//cdn.elsewhere.test/a.png'], ['http://api.vendor.test/a.png']])('refuses %s on another origin', async (address) => {
    await expect(readTemplateProfile(profile(json({ data: { avatar_url: address } })), template, kTestApiBase)).rejects.toThrow(
      'Vorn returned a media address on another host.',
    );
  });

  it('a failed read is a media error with its fallback', async () => {
    await expect(readTemplateProfile(profile(json({}, 502)), template, kTestApiBase)).rejects.toThrow('The picture could not be loaded (HTTP 502)');
  });
});
