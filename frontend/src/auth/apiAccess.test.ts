import { describe, expect, it } from 'vitest';
import { apiAccessFailureText, formatKeyTime, kApiAccessTexts } from './apiAccess';
import { ApiKeyProvisioningError } from './apiKeys';

describe('the API Access texts', () => {
  it.each([
    { name: 'a missing time', text: null, shown: 'Never' },
    { name: 'an empty time', text: '', shown: 'Never' },
    { name: 'an unreadable time', text: 'yesterday-ish', shown: 'Unknown' },
  ])('shows $name as "$shown"', ({ text, shown }) => {
    expect(formatKeyTime(text, 'en-US')).toBe(shown);
  });

  it('shows a readable time as a medium date and a short time', () => {
    const shown = formatKeyTime('2025-03-04T05:06:00Z', 'en-US');
    expect(shown).toBe(
      new Date(Date.UTC(2025, 2, 4, 5, 6)).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }),
    );
    expect(shown).toContain('2025');
  });

  it.each([
    { name: '401', error: new ApiKeyProvisioningError('Failed to inspect API key', 401), text: kApiAccessTexts.signInAgain },
    { name: '403', error: new ApiKeyProvisioningError('Failed to inspect API key', 403), text: kApiAccessTexts.signInAgain },
    { name: '500', error: new ApiKeyProvisioningError('Failed to inspect API key', 500), text: kApiAccessTexts.unreachable },
    { name: 'no status', error: new ApiKeyProvisioningError('Failed to inspect API key'), text: kApiAccessTexts.unreachable },
    { name: 'a plain error', error: new Error('offline'), text: kApiAccessTexts.unreachable },
  ])('words a failure with $name', ({ error, text }) => {
    expect(apiAccessFailureText(error)).toBe(text);
  });
});
