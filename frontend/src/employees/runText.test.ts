import { describe, expect, it } from 'vitest';
import { classifyMessage, codeText, kGenericFailure, normalizeAnswer, parseVendorTime, runStateLine } from './runText';

describe('classifying a failure message', () => {
  it.each([
    ['Unknown tool: web_search', 'The required tool is not enabled for this employee. Enable live data or publisher tools in employee settings.'],
    ['publisher_tool_grants missing for acme.search', 'This employee is not allowed to use that publisher operation. Update tool permissions in employee settings.'],
    ['This model does not support function calling', 'The configured model does not support tool calls. Choose a tool-capable model route in employee settings.'],
    ['No tool call found for function call output with call_id x', 'The configured model route could not process the tool response. Change this employee to a tool-capable model route in employee settings.'],
    ['Guardrail "pii" failed', 'This request was blocked by an employee policy or guardrail.'],
    ['{"is_byok": true, "x": 1}', 'The employee could not complete this request because the model provider rejected it.'],
    ['{"error": {"type": "overloaded"}}', kGenericFailure],
    [`${'x'.repeat(501)} {`, kGenericFailure],
    ['   ', ''],
    ['See https://status.example.test/x for ops@example.test', 'See [url] for [email]'],
    ['bad key sk-proj-abcdefghijklmnop and token=abc123 ok', 'bad key [secret] and [secret] ok'],
    [`trace ${'a1'.repeat(20)} end`, 'trace [identifier] end'],
    [`${'word '.repeat(60)}`, kGenericFailure],
  ])('%j', (message, expected) => {
    expect(classifyMessage(message)).toBe(expected);
  });

  it('names the employee in the busy texts and has none for unknown codes', () => {
    expect(codeText('conversation_awaiting_approval', 'Ada')).toBe('Ada is waiting for your decision on an earlier request. Approve or decline it, then send this again.');
    expect(codeText('unknown')).toBeNull();
  });
});

describe('normalising an answer', () => {
  it.each([
    ['plain text stays', 'Hello there', 'Hello there'],
    ['a ready acknowledgement names the skill', '{"status":"ready","skill":"Research  Bot","artifact_url":"https://x.test"}', "I'm Research Bot. I'm ready to help."],
    ['a completed one gives the employee name alone', '{"status":"completed","employee":"Ada","verification":"ok"}', 'Ada'],
    ['an answer wins', '{"status":"success","answer":"  Done. ","scheduled_at":"x"}', 'Done.'],
    ['other keys make it a record', '{"status":"ready","skill":"S","artifact_url":"u","extra":1}', '- **Status:** ready\n- **Skill:** S\n- **Artifact url:** u\n- **Extra:** 1'],
    ['a nested record is indented', '{"top":{"inner_key":true}}', '- **Top:**\n  - **Inner key:** Yes'],
    ['a list of records is numbered', '[{"a":1},{"b":null}]', '1. - **A:** 1\n2. - **B:** None'],
    ['plain values are joined', '[1,"two",false]', '1, two, No'],
    ['an empty object is None', '{}', 'None'],
    ['broken JSON stays', '{"a":', '{"a":'],
  ])('%s', (_name, text, expected) => {
    expect(normalizeAnswer(text)).toBe(expected);
  });

  it('cuts nesting deeper than six levels', () => {
    expect(normalizeAnswer('{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}}')).toContain('Structured details');
  });
});

describe('run states and vendor times', () => {
  it.each([
    [{ phase: 'running', status: 'running', current_tool: 'search', current_step: 'Using tool' }, 'Using search'],
    [{ phase: 'running', status: 'running', current_tool: 'search', current_step: 'Tool audited' }, 'search reviewed'],
    [{ phase: 'handoff', status: 'running', current_tool: 'writer' }, 'Handing off to writer'],
    [{ phase: 'waiting_for_model', status: 'running' }, 'waiting for model'],
    [{ phase: 'running', status: 'running', status_message: 'Reading files' }, 'Reading files'],
    [{ phase: 'completed', status: 'completed' }, null],
  ])('%j', (state, line) => {
    expect(runStateLine(state)).toBe(line);
  });

  it('reads ISO text and the nine-number form', () => {
    expect(parseVendorTime('2026-03-01T10:00:00Z')).toBe(Date.UTC(2026, 2, 1, 10));
    // Day 60 of 2026 is 1 March; 12:00:30.250 at +02:00 is 10:00:30.250 UTC.
    expect(parseVendorTime([2026, 60, 12, 0, 30, 250_999_999, 2, 0, 0])).toBe(Date.UTC(2026, 2, 1, 10, 0, 30, 250));
    expect(parseVendorTime([2026, 60])).toBeNull();
  });
});
