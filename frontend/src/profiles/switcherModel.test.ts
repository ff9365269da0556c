import { describe, expect, it } from 'vitest';
import { avatarColour, avatarInitials, isDirectAvatarUrl, profileActivity, switcherGroups } from './switcherModel';
import { profile } from './testProfiles';

// In the backend's order: pinned first, then by recent use.
const kProfiles = [
  profile('p1', { pinned: true, displayName: 'Ana Lima', email: 'ana@acme.test', orgName: 'Acme' }),
  profile('p2', { pinned: true, displayName: 'Bo Chen', email: 'bo@globex.test', orgName: 'Globex' }),
  profile('r1', { displayName: 'Ana Lima', email: 'ana@globex.test', orgName: 'Globex Labs' }),
  profile('r2', { displayName: 'Cy Diaz', email: 'cy@acme.test', orgName: 'Acme' }),
];

describe('switcher search and order', () => {
  it.each([
    { name: 'an empty search shows everything in list order', search: '', pinned: ['p1', 'p2'], recent: ['r1', 'r2'] },
    { name: 'matches the name ignoring case', search: 'ANA', pinned: ['p1'], recent: ['r1'] },
    { name: 'matches the workspace', search: 'globex', pinned: ['p2'], recent: ['r1'] },
    { name: 'matches across name and email joined by a space', search: 'lima ana@globex', pinned: [], recent: ['r1'] },
    { name: 'matches across email and workspace', search: 'acme.test acme', pinned: ['p1'], recent: ['r2'] },
    { name: 'matches nothing', search: 'zzz', pinned: [], recent: [] },
  ])('$name', ({ search, pinned, recent }) => {
    const groups = switcherGroups(kProfiles, search);
    expect(groups.pinned.map((p) => p.id)).toEqual(pinned);
    expect(groups.recent.map((p) => p.id)).toEqual(recent);
  });

  it('shows at most the first 50 matches', () => {
    const many = Array.from({ length: 60 }, (_, i) => profile(`m${i}`, { pinned: i >= 55 }));
    const groups = switcherGroups(many, 'name');
    expect(groups.recent).toHaveLength(50);
    expect(groups.recent[49]!.id).toBe('m49');
    expect(groups.pinned).toEqual([]);
  });
});

describe('profile avatars', () => {
  it.each([
    { displayName: 'Ana Maria Lima', email: 'x@y', initials: 'AL' },
    { displayName: '  ana   lima ', email: 'x@y', initials: 'AL' },
    { displayName: 'Ana', email: 'x@y', initials: 'AN' },
    { displayName: '', email: 'bo@x.test', initials: 'BO' },
    { displayName: '   ', email: '', initials: '?' },
  ])('"$displayName" / "$email" shows $initials', ({ displayName, email, initials }) => {
    expect(avatarInitials({ displayName, email })).toBe(initials);
  });

  it('colours by the account and workspace with 32-bit wrapping', () => {
    // h("a:b") = (97·31 + 58)·31 + 98 = 95113; 95113 mod 360 = 73.
    expect(avatarColour({ accountUserId: 'a', orgId: 'b' })).toBe('hsl(73, 42%, 42%)');
    const accountUserId = 'a-much-longer-account-identifier';
    let h = 0n;
    for (const char of `${accountUserId}:org`) h = (h * 31n + BigInt(char.charCodeAt(0))) % 2n ** 32n;
    expect(avatarColour({ accountUserId, orgId: 'org' })).toBe(`hsl(${h % 360n}, 42%, 42%)`);
  });

  it.each([
    ['data:image/png;base64,AAAA', true],
    ['blob:tavro-app://localhost/123', true],
    ['https://cdn.example.test/a.png', true],
    ['https://api.tavro.ai/users/u1/avatar', false],
    ['avatars/u1.png', false],
  ])('%s is shown directly: %s', (url, direct) => {
    expect(isDirectAvatarUrl(url)).toBe(direct);
  });
});

describe('profile activity', () => {
  it.each([
    { name: 'running from the record', sessions: 2, prompting: 0, unseen: 3, tone: 'running', label: '2 running · 3 finished' },
    { name: 'running from the page', sessions: 1, prompting: 4, unseen: 0, tone: 'running', label: '4 running · 0 finished' },
    { name: 'only finished work', sessions: 0, prompting: 0, unseen: 1, tone: 'finished', label: '0 running · 1 finished' },
    { name: 'nothing', sessions: 0, prompting: 0, unseen: 0, tone: null, label: '0 running · 0 finished' },
  ])('$name', ({ sessions, prompting, unseen, tone, label }) => {
    expect(profileActivity(profile('p', { activeSessions: sessions }), prompting, unseen)).toMatchObject({ tone, label });
  });
});
