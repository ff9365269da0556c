// The look review of look_kit.mjs over the providers, editor, appearance and general settings sections,
// in a window of its own.
import { before, describe, it } from 'node:test';
import { control, kAccount, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the remaining settings sections in the real window', () => {
  const win = signedInWindow('looksections', 'sections-driver-output.log');

  it('the providers, editor, appearance and general sections', async () => {
    await reviewSections(win.session, ['providers', 'editor', 'appearance', 'general']);
  });
});
