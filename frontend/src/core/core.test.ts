import { describe, expect, it } from 'vitest';
import { createChatSettings, readChatSettings } from './chatSettings';
import { readPublisherReply, unwrapData } from './envelope';

describe('vendor envelopes', () => {
  it.each([
    [{ data: { a: 1 } }, { a: 1 }],
    [{ data: [1, 2], pagination: { next: null } }, [1, 2]],
    [{ data: null }, null],
    [{ data: [1], meta: {} }, { data: [1], meta: {} }],
    [[1], [1]],
    ['text', 'text'],
  ])('reads %j as %j', (value, payload) => expect(unwrapData(value)).toEqual(payload));

  it('reads a publisher reply, its body given as JSON text or as a value', () => {
    expect(
      readPublisherReply({ status: 200, body: '{"data":[1]}', cost: 0.5, asset_symbol: 'VEZ', payment_source: 'balance' }),
    ).toEqual({ status: 200, body: [1], cost: 0.5, assetSymbol: 'VEZ', paymentSource: 'balance' });
    expect(readPublisherReply({ status: 402, body: 'no funds' })).toMatchObject({ status: 402, body: 'no funds', cost: null });
    expect(readPublisherReply({ data: { id: 'x' } })).toMatchObject({ status: null, body: { id: 'x' } });
  });
});

describe('chat settings', () => {
  it('answers defaults for missing or mistyped keys', () => {
    const settings = readChatSettings({ chatRoutingPreference: 'slowest', chatMaxHistoryMessages: '9', memoryEnabled: false });
    expect(settings.chatRoutingPreference).toBe('fastest');
    expect(settings.chatMaxHistoryMessages).toBe(50);
    expect(settings.memoryEnabled).toBe(false);
    expect(settings.lmStudioBaseUrl).toBe('http://localhost:1234');
  });

  it('reads the voice settings, keeping only the texts of the vocabulary', () => {
    expect(readChatSettings({})).toMatchObject({ voiceAutoSubmit: true, voiceCleanupEnabled: true, voiceCustomVocabulary: [] });
    const settings = readChatSettings({ voiceCleanupEnabled: false, voiceCustomVocabulary: ['Tavro', 3, ' ', null, 'Kubernetes'] });
    expect(settings.voiceCleanupEnabled).toBe(false);
    expect(settings.voiceCustomVocabulary).toEqual(['Tavro', 'Kubernetes']);
    expect(readChatSettings({ voiceCustomVocabulary: 'Tavro' }).voiceCustomVocabulary).toEqual([]);
  });

  it('reads the settings document as it is now, once loaded, each mistyped key at its default', async () => {
    let document: unknown = null;
    const settings = createChatSettings({
      document: () => document,
      loaded: async () => {
        document = { chatRoutingPreference: 'cheapest', chatEnterToSend: 'no' };
      },
    });
    expect(settings.get('chatRoutingPreference')).toBe('fastest');
    await settings.load();
    expect(settings.get('chatRoutingPreference')).toBe('cheapest');
    expect(settings.get('chatEnterToSend')).toBe(true);
    document = { chatRoutingPreference: 'fastest' };
    expect(settings.get('chatRoutingPreference')).toBe('fastest');
  });
});
