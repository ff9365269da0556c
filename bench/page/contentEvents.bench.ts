// 10,000 recorded content events, each read from its wire form and appended to the conversation's
// streaming text in the conversation store, against appending the same texts to one string: the
// store's own cost per streamed event as a ratio of the bare concatenation.
import { describe } from 'vitest';
import { bench } from './bench';
import fixtureText from '../../tests/support/orchestration_events.json?raw';
import { createChatCommands } from '../../frontend/src/conversations/commands';
import { createConversationStore } from '../../frontend/src/conversations/conversationStore';
import { kOrchestratorEvent, readOrchestratorEvent } from '../../frontend/src/chat/orchestrationEvents';
import { createTestBridge } from '../../frontend/src/test/testBridge';

const kEvents = 10_000;

type Recorded = { event: string; payload: { worker_event?: { type?: string } } };
const recorded = (JSON.parse(fixtureText) as { turn: Recorded[] }).turn.filter(
  (item) => item.event === kOrchestratorEvent && item.payload.worker_event?.type === 'content',
);
if (recorded.length === 0) throw new Error('the recorded turn has no content events');
const payloads = Array.from({ length: kEvents }, (_, i) => recorded[i % recorded.length]!.payload);
const texts = payloads.map((payload) => {
  const event = readOrchestratorEvent(payload).worker_event;
  return event.type === 'content' ? event.text : '';
});

const store = createConversationStore({
  commands: createChatCommands(createTestBridge().bridge),
  activeProfileId: () => 'p1',
  profileInitialized: () => true,
  routingPreference: () => 'fastest',
  hydratePrivilege: () => {},
});
store.upsertFromDb({ id: 'c1', title: 'T', created_at: 1, selected_model: 'auto', selected_provider: 'openrouter' });

describe('10,000 streamed content events', () => {
  bench('appending the texts to one string', () => {
    let text = '';
    for (const chunk of texts) text += chunk;
    if (text.length === 0) throw new Error('nothing was appended');
  });

  bench('reading each event and appending it in the conversation store', () => {
    for (const payload of payloads) {
      const event = readOrchestratorEvent(payload).worker_event;
      if (event.type === 'content') store.appendStreamingContent(event.text, 'c1');
    }
    store.finalizeStreaming('c1');
  });
});

