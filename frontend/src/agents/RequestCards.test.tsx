// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { ElicitationCard, GuardianOutcome, PermissionCard, PlanReviewCard, QuestionCard, type RequestAnswers } from './RequestCards';
import { fieldError, permissionAction, permissionRisk, questionAnswer, type ElicitationField } from './requestRules';

function answers() {
  return {
    respondToPermission: vi.fn<RequestAnswers['respondToPermission']>().mockResolvedValue(undefined),
    dismissPermission: vi.fn<RequestAnswers['dismissPermission']>().mockResolvedValue(undefined),
    respondToQuestion: vi.fn<RequestAnswers['respondToQuestion']>().mockResolvedValue(undefined),
    respondToElicitation: vi.fn<RequestAnswers['respondToElicitation']>().mockResolvedValue(undefined),
    respondToPlanReview: vi.fn<RequestAnswers['respondToPlanReview']>().mockResolvedValue(undefined),
  };
}
const button = (root: HTMLElement, label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const click = async (element: Element | undefined) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};
// React listens for input events; set the value the way a typing user does.
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const submit = async (form: HTMLFormElement) => {
  await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
};

describe('request rules', () => {
  it.each([
    [{ title: 'bash' }, 'high'],
    [{ title: 'Bash' }, 'low'],
    [{ name: 'run_terminal' }, 'high'],
    [{ title: 'delete file' }, 'medium'],
    [{ title: 'Read' }, 'low'],
    ['not an object', 'medium'],
  ])('%j is rated %s', (toolCall, risk) => {
    expect(permissionRisk(toolCall)).toBe(risk);
  });

  it.each([
    [{ title: 'bash', input: { command: 'ls -la' } }, 'bash: ls -la'],
    [{ name: 'Write', arguments: { path: '/a.txt' } }, 'Write: /a.txt'],
    [{}, 'unknown'],
    [null, 'Unknown action'],
  ])('%j acts as "%s"', (toolCall, line) => {
    expect(permissionAction(toolCall)).toBe(line);
  });

  const options = [{ label: 'Go' }, { label: 'Rust' }];
  it.each([
    ['single-select: typed text replaces the options', { id: 'q', options }, { chosen: ['Go'], otherChosen: true, otherText: ' Zig ' }, ['Zig']],
    ['multi-select: typed text joins them', { id: 'q', options, multiSelect: true }, { chosen: ['Go'], otherChosen: true, otherText: 'Zig' }, ['Go', 'Zig']],
    ['typed text without "Other" chosen is ignored', { id: 'q', options }, { chosen: ['Rust'], otherChosen: false, otherText: 'Zig' }, ['Rust']],
    ['no options: the typed text is the answer', { id: 'q' }, { chosen: [], otherChosen: false, otherText: 'yes' }, ['yes']],
    ['blank typed text is no answer', { id: 'q' }, { chosen: [], otherChosen: true, otherText: '  ' }, []],
  ])('%s', (_name, question, draft, expected) => {
    expect(questionAnswer(question, draft)).toEqual(expected);
  });

  const f = (fields: Partial<ElicitationField>): ElicitationField => ({ key: 'k', label: 'Name', type: 'string', ...fields });
  it.each([
    [f({ required: true }), '', 'Name is required.'],
    [f({ required: false }), '', null],
    [f({ minLength: 3 }), 'ab', 'Name must be at least 3 characters.'],
    [f({ maxLength: 2 }), 'abc', 'Name must be at most 2 characters.'],
    [f({ format: 'email' }), 'a@b', 'Name must be a valid email address.'],
    [f({ format: 'email' }), 'a@b.io', null],
    [f({ format: 'uri' }), 'not a url', 'Name must be a valid URL.'],
    [f({ format: 'date' }), '2026-1-02', 'Name must be a valid date.'],
    [f({ format: 'date-time' }), '2026-01-02', 'Name must be a valid date and time.'],
    [f({ type: 'integer' }), 1.5, 'Name must be a valid integer.'],
    [f({ type: 'number', minimum: 2 }), 1, 'Name must be at least 2.'],
    [f({ type: 'number', maximum: 2 }), 3, 'Name must be at most 2.'],
    [f({ type: 'boolean' }), 'yes', 'Choose Yes or No for Name.'],
    [f({ type: 'single-select', options: [{ value: 'a' }] }), 'b', 'Choose a valid Name option.'],
    [f({ type: 'multi-select', options: [{ value: 'a' }] }), ['z'], 'Choose valid Name options.'],
    [f({ type: 'multi-select', options: [{ value: 'a' }, { value: 'b' }], minItems: 2 }), ['a'], 'Choose at least 2 Name options.'],
    [f({ type: 'multi-select', options: [{ value: 'a' }, { value: 'b' }], maxItems: 1 }), ['a', 'b'], 'Choose at most 1 Name options.'],
  ])('field %j with %j: %s', (field, value, error) => {
    expect(fieldError(field, value)).toBe(error);
  });
});

describe('PermissionCard', () => {
  it('answers "allow_once" from Approve when the runtime gave no options, and Deny dismisses', async () => {
    const given = answers();
    const { container } = await render(<PermissionCard request={{ sessionId: 's', requestId: 'r1', toolCall: { title: 'bash', input: { command: 'rm x' } } }} answers={given} />);
    expect(container.querySelector('[data-risk]')?.getAttribute('data-risk')).toBe('high');
    await click(button(container, 'Approve'));
    expect(given.respondToPermission).toHaveBeenCalledWith('r1', 'allow_once');
    await click(button(container, 'Deny'));
    expect(given.dismissPermission).toHaveBeenCalledWith('r1');
  });

  it('offers the runtime options in order and shows the rule an "always" answer saves', async () => {
    const given = answers();
    const options = [
      { optionId: 'allow_once', label: 'Allow once' },
      { optionId: 'allow_always', label: 'Always allow', rule: 'Bash(npm test:*)' },
      { optionId: 'reject', description: 'No' },
    ];
    const { container } = await render(<PermissionCard request={{ sessionId: 's', requestId: 'r2', toolCall: { title: 'Read' }, options, subagentLabel: 'explorer', reason: 'outside the folder' }} answers={given} />);
    expect([...container.querySelectorAll('.buttons button')].map((b) => b.textContent)).toEqual(['Allow once', 'Always allow', 'reject', 'Deny']);
    expect(container.querySelector('[data-testid="agent-permission-rule"] code')?.textContent).toBe('Bash(npm test:*)');
    expect(container.querySelector('[data-testid="agent-permission-subagent"]')?.textContent).toBe('Requested by explorer');
    expect(container.querySelector('[data-testid="agent-permission-reason"]')?.textContent).toBe('Why this paused: outside the folder');
    await click(button(container, 'Always allow'));
    expect(given.respondToPermission).toHaveBeenCalledWith('r2', 'allow_always');
  });
});

describe('QuestionCard', () => {
  const request = {
    sessionId: 's',
    requestId: 'q1',
    source: 'claude',
    questions: [{ id: 'lang', question: 'Which language?', isOther: true, options: [{ label: 'Go' }, { label: 'Rust' }] }],
  };

  it.each([
    ['claude', 'Claude'],
    ['codex', 'Codex'],
    ['grok', 'Grok'],
    ['gemini', 'The agent'],
  ])('names the agent a %s question comes from', async (source, who) => {
    const { container } = await render(<QuestionCard request={{ ...request, source }} answers={answers()} />);
    expect(container.querySelector('header')?.textContent).toBe(`? ${who} needs your input`);
  });

  it('answers only the typed text when "Other" is chosen in a single-select question', async () => {
    const given = answers();
    const { container } = await render(<QuestionCard request={request} answers={given} />);
    const submitButton = button(container, 'Submit answer')!;
    expect(submitButton.disabled).toBe(true);
    await click(container.querySelector('input[type="radio"]')!);
    await type(container.querySelector('input[placeholder="Type another answer"]')!, '  Zig ');
    await click(submitButton);
    expect(given.respondToQuestion).toHaveBeenCalledWith('q1', { lang: ['Zig'] });
  });

  it('shows a failed answer in the card and lets the user try again', async () => {
    const given = answers();
    given.respondToQuestion.mockRejectedValueOnce(new Error('runtime went away'));
    const { container } = await render(<QuestionCard request={request} answers={given} />);
    await click(container.querySelector('input[type="radio"]')!);
    await click(button(container, 'Submit answer'));
    expect(container.querySelector('.error')?.textContent).toBe('runtime went away');
    await click(button(container, 'Submit answer'));
    expect(given.respondToQuestion).toHaveBeenCalledTimes(2);
    expect(container.querySelector('.error')).toBeNull();
  });
});

describe('ElicitationCard', () => {
  it('names a required empty number field after Submit and sends nothing, then sends only fields with a value', async () => {
    const given = answers();
    const fields = [
      { key: 'count', label: 'Count', type: 'integer', required: true },
      { key: 'note', label: 'Note', type: 'string' },
    ];
    const { container } = await render(<ElicitationCard request={{ sessionId: 's', requestId: 'e1', serverName: 'github', mode: 'form', fields }} answers={given} openUrl={vi.fn()} />);
    expect(container.querySelector('.field-error')).toBeNull();
    await submit(container.querySelector('form')!);
    expect(container.querySelector('.field-error')?.textContent).toBe('Count is required.');
    expect(given.respondToElicitation).not.toHaveBeenCalled();
    await type(container.querySelector('input[type="number"]')!, '3');
    await submit(container.querySelector('form')!);
    expect(given.respondToElicitation).toHaveBeenCalledWith('e1', { action: 'accept', content: { count: 3 } });
  });

  it('lets a URL request be confirmed only after its link was opened', async () => {
    const given = answers();
    const openUrl = vi.fn();
    const { container } = await render(<ElicitationCard request={{ sessionId: 's', requestId: 'e2', serverName: 'linear', mode: 'url', url: 'https://auth.example.test/x' }} answers={given} openUrl={openUrl} />);
    expect(container.textContent).toContain('Continue on auth.example.test');
    expect(button(container, "I've completed this")!.disabled).toBe(true);
    await click(button(container, 'Open link'));
    expect(openUrl).toHaveBeenCalledWith('https://auth.example.test/x');
    await click(button(container, "I've completed this"));
    expect(given.respondToElicitation).toHaveBeenCalledWith('e2', { action: 'accept', content: null });
  });
});

describe('PlanReviewCard', () => {
  it('approves into the chosen mode, or sends trimmed feedback', async () => {
    const given = answers();
    const modes = [
      { modeId: 'default', name: 'Ask' },
      { modeId: 'acceptEdits', name: 'Edit' },
    ];
    const { container } = await render(<PlanReviewCard request={{ sessionId: 's', requestId: 'p1', plan: '1. do it', availableModes: modes, defaultModeId: 'acceptEdits' }} answers={given} />);
    await click(button(container, 'Approve plan'));
    expect(given.respondToPlanReview).toHaveBeenCalledWith('p1', { decision: 'approve', modeId: 'acceptEdits' });
    await click(button(container, 'Keep planning'));
    expect(button(container, 'Send feedback')!.disabled).toBe(true);
  });
});

describe('GuardianOutcome', () => {
  const ports = () => ({ approveDenied: vi.fn().mockResolvedValue({ userReview: {} }), retryUnreviewedAction: vi.fn() });

  it.each([
    [{ status: 'approved', riskLevel: 'low' }, null],
    [{ status: 'approved', riskLevel: 'high' }, 'Reviewed · approved'],
    [{ status: 'denied', reviewFailed: true }, 'Review failed'],
    [{ status: 'timedOut' }, 'Review timed out'],
    [{ status: 'inProgress' }, 'Reviewing action…'],
  ])('%j shows %s', async (review, label) => {
    const { container } = await render(<GuardianOutcome review={review} sessionId="s" ports={ports()} />);
    expect(container.querySelector('[data-testid="guardian-review-outcome"] span')?.textContent ?? null).toBe(label);
  });

  it('allows a denied action anyway and retries it when the runtime took the user review', async () => {
    const given = ports();
    const review = { reviewId: 'g1', status: 'denied', canOverride: true, overrideEvent: { id: 7 }, riskLevel: 'high' };
    const { container } = await render(<GuardianOutcome review={review} sessionId="s9" ports={given} />);
    expect(container.textContent).toContain('high risk');
    await click(button(container, 'Allow anyway'));
    expect(given.approveDenied).toHaveBeenCalledWith({ sessionId: 's9', reviewId: 'g1', overrideEvent: { id: 7 } });
    expect(given.retryUnreviewedAction).toHaveBeenCalledWith('s9');
    expect(container.textContent).toContain('One retry approved');
  });
});
