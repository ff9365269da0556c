// The look review of look_kit.mjs over the messaging, connectors, indexing, recordings and shortcuts
// settings sections, in a window of its own.
import { before, describe, it } from 'node:test';
import { control, kAccount, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the messaging, connectors, indexing, recordings and shortcuts settings in the real window', () => {
  const win = signedInWindow('lookconnectors', 'connectors-driver-output.log');

  it('the messaging, connectors, indexing, recordings and shortcuts sections', async () => {
    await reviewSections(win.session, ['messaging', 'connectors', 'indexing', 'recordings', 'shortcuts']);
  });
});
