// The look review of look_kit.mjs over the Cloud Sync and toolsets settings sections, a new toolset's
// dialog and its card, in a window of its own.
import { before, describe, it } from 'node:test';
import { control, kAccount, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the Cloud Sync and toolsets settings in the real window', () => {
  const win = signedInWindow('looktoolsets', 'toolsets-driver-output.log');

  it('the Cloud Sync and toolsets sections', async () => {
    await reviewSections(win.session, ['sync', 'toolsets']);
  });
});
