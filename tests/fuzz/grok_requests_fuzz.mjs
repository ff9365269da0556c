// Fuzz target for the Grok adapter's readers of its question and plan-exit requests and the
// outcomes built from the cards' answers (grok-agent.mjs): requests of odd shapes at random
// (seeded, so a failure repeats), answered with what the runtime's answer checks let through.
// What must hold for every input:
// - the cards get at most 16 questions, each its own id (q1, q2, …), text, a header that is text,
//   at most 64 options of text labels; the plan is text of at most 256 KiB characters; a tool call
//   id is a short plain id or null;
// - no answer is "cancelled"; a question answer is "accepted" with answers keyed only by asked
//   questions' texts, each a text or a list of texts the user gave (or the reply in their own
//   words), and every asked question answered when a reply in their own words was given;
// - a plan answer is "approved", or "revise" with the user's feedback, nothing else;
// - an MCP form is a form of at most 64 fields or a link of http(s) only, from a server named in at
//   most 128 characters; its answer is "accept" (a form's with the content the user gave),
//   "decline" or "cancel", and no answer declines.
// Usage: node grok_requests_fuzz.mjs <scratch> [runs] [seed]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtime = path.join(here, '../../Resources/embedded-runtime/provider-runtime');
const { grokElicitation, grokElicitationOutcome, grokPlanOutcome, grokPlanReview, grokQuestionOutcome, grokQuestions } = await import(path.join(runtime, 'grok-agent.mjs'));
const { checkElicitationAnswer, checkPlanReviewAnswer, checkQuestionAnswer } = await import(path.join(runtime, 'agent-requests.mjs'));

const runs = Number(process.argv[3] ?? 5000);
let seed = Number(process.argv[4] ?? 7717) >>> 0;

const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const failures = [];
const fail = (what, input) => failures.push(`${what}: ${JSON.stringify(input).slice(0, 400)}`);

const ODD = [null, undefined, 0, -1, 1.5, true, false, '', ' ', 'x', [], [1], {}, { a: 1 }, 'é😀', '\u0000', 'line\nbreak'];
const text = () => (below(3) === 0 ? pick(ODD) : pick(['Which colour?', 'Red', 'Blue', '', '  ', 'é😀', 'a'.repeat(below(3000))]));
const many = (make, most) => Array.from({ length: below(most) }, make);
const option = () => (below(6) === 0 ? pick(ODD) : { label: text(), description: text(), ...(below(3) === 0 ? { preview: text() } : {}) });
const question = () =>
  below(8) === 0 ? pick(ODD) : { question: text(), header: text(), multiSelect: pick([true, false, 'yes', null]), options: below(5) === 0 ? pick(ODD) : many(option, below(4) === 0 ? 90 : 6) };
const toolCallId = () => pick([undefined, null, 5, '', 'call_1', 'call_standin_step3', 'a'.repeat(129), 'a b', '../x', 'x'.repeat(128)]);
const questionRequest = () => (below(10) === 0 ? pick(ODD) : { sessionId: 's', toolCallId: toolCallId(), questions: below(6) === 0 ? pick(ODD) : many(question, below(4) === 0 ? 30 : 5), mode: 'default' });
const planRequest = () =>
  below(10) === 0 ? pick(ODD) : { sessionId: 's', toolCallId: toolCallId(), planContent: pick([null, undefined, 7, '', '# Plan\n1. Step\n', 'p'.repeat(below(2) ? 300_000 : 10)]) };

const property = () => (below(6) === 0 ? pick(ODD) : { type: pick(['string', 'number', 'boolean', 'integer', 'object', 'array', 5]), title: text(), ...(below(4) === 0 ? { enum: many(text, 4) } : {}) });
const elicitRequest = () =>
  below(10) === 0
    ? pick(ODD)
    : {
        sessionId: 's',
        toolCallId: toolCallId(),
        serverName: pick(['asker', '', 5, 's'.repeat(300)]),
        message: text(),
        mode: pick(['form', 'url', 'other', undefined]),
        url: pick(['https://example.com/sign-in', 'javascript:alert(1)', 'file:///etc/passwd', 7, undefined]),
        requestedSchema:
          below(6) === 0
            ? pick(ODD)
            : { type: 'object', properties: Object.fromEntries(many(() => [text(), property()], below(4) === 0 ? 90 : 5)), required: pick([['name'], [], 'name', null]) },
      };

const isTexts = (v) => typeof v === 'string' || (Array.isArray(v) && v.length > 1 && v.every((x) => typeof x === 'string'));
const soundId = (id) => id === null || (typeof id === 'string' && /^[\w.:-]{1,128}$/.test(id));

for (let run = 0; run < runs; run++) {
  const request = questionRequest();
  let read;
  try {
    read = grokQuestions(request);
  } catch (error) {
    fail(`the question reader threw ${error.message}`, request);
    continue;
  }
  const { asked, questions } = read;
  if (questions.length > 16 || asked.length !== questions.length) fail('too many questions', request);
  if (!soundId(read.toolCallId)) fail('tool call id not plain', request);
  questions.forEach((q, i) => {
    if (q.id !== `q${i + 1}` || typeof q.question !== 'string' || typeof q.header !== 'string' || q.question !== asked[i].question) fail('question record', q);
    if (!Array.isArray(q.options) || q.options.length > 64 || !q.options.every((o) => typeof o.label === 'string' && typeof o.description === 'string')) fail('options', q);
  });
  // The card's answer, as the page could send it, through the runtime's own check.
  const given = {
    answers: below(6) === 0 ? pick(ODD) : Object.fromEntries(questions.filter(() => below(2)).map((q) => [q.id, below(5) === 0 ? pick(ODD) : many(() => pick(['Red', 'Blue', ' ', 'Other words']), 4)])),
    ...(below(3) === 0 ? { response: pick(['Green, please', '', '  ', 5]) } : {}),
  };
  const checked = below(8) === 0 ? { answer: null } : checkQuestionAnswer({ questions }, given);
  if (checked.error) continue;
  const outcome = grokQuestionOutcome(asked, questions, checked.answer);
  if (!checked.answer) {
    if (JSON.stringify(outcome) !== '{"outcome":"cancelled"}') fail('no answer not cancelled', outcome);
    continue;
  }
  if (outcome.outcome !== 'accepted' || typeof outcome.answers !== 'object') {
    fail('an answer not accepted', outcome);
    continue;
  }
  const texts = new Set(asked.map((q) => q.question));
  for (const [key, value] of Object.entries(outcome.answers)) {
    if (!texts.has(key)) fail('answer to a question not asked', { key, request });
    if (!isTexts(value)) fail('answer not texts', value);
  }
  if (checked.answer.response && Object.keys(outcome.answers).length !== texts.size) fail('own words left a question open', { given, outcome });

  const plan = planRequest();
  let review;
  try {
    review = grokPlanReview(plan);
  } catch (error) {
    fail(`the plan reader threw ${error.message}`, plan);
    continue;
  }
  if (typeof review.plan !== 'string' || review.plan.length > 256 * 1024) fail('plan text', plan);
  if (!soundId(review.toolCallId)) fail('plan tool call id not plain', plan);
  const response = pick([
    { decision: 'approve', modeId: 'default' },
    { decision: 'approve' },
    { decision: 'approve', modeId: 'acceptEdits' },
    { decision: 'revise', feedback: pick(['Add a test step.', '', ' ', 5]) },
    { decision: pick(['maybe', null]) },
    pick(ODD),
  ]);
  const planChecked = below(8) === 0 ? { answer: null } : checkPlanReviewAnswer(review, { response });
  if (planChecked.error) continue;
  const planOutcome = grokPlanOutcome(planChecked.answer);
  const sound = !planChecked.answer
    ? planOutcome.outcome === 'cancelled'
    : planChecked.answer.decision === 'revise'
      ? planOutcome.outcome === 'revise' && typeof planOutcome.feedback === 'string' && planOutcome.feedback.trim() !== ''
      : JSON.stringify(planOutcome) === '{"outcome":"approved"}';
  if (!sound) fail('plan outcome', { response, planOutcome });

  const elicit = elicitRequest();
  let form;
  try {
    form = grokElicitation(elicit);
  } catch (error) {
    fail(`the form reader threw ${error.message}`, elicit);
    continue;
  }
  if (typeof form.serverName !== 'string' || !form.serverName || form.serverName.length > 128) fail('server name', elicit);
  if (form.mode === 'url' ? !/^https?:\/\//.test(form.url) || 'fields' in form : form.mode !== 'form' || !Array.isArray(form.fields) || form.fields.length > 64 || 'url' in form) fail('form or link', form);
  if (!soundId(form.toolCallId)) fail('form tool call id not plain', elicit);
  const formResponse = pick([{ action: 'accept', content: { name: 'Ada' } }, { action: 'accept', content: pick(ODD) }, { action: 'decline' }, { action: 'cancel' }, { action: pick(['ok', null]) }, pick(ODD)]);
  const formChecked = below(8) === 0 ? { answer: null } : checkElicitationAnswer(form, { response: formResponse });
  if (formChecked.error) continue;
  const formOutcome = grokElicitationOutcome(formChecked.answer);
  const formSound = !formChecked.answer
    ? JSON.stringify(formOutcome) === '{"outcome":"decline"}'
    : formChecked.answer.action === 'accept'
      ? formOutcome.outcome === 'accept' && (form.mode === 'url' ? !('content' in formOutcome) : formOutcome.content === formResponse.content)
      : formOutcome.outcome === formChecked.answer.action && ['decline', 'cancel'].includes(formOutcome.outcome) && !('content' in formOutcome);
  if (!formSound) fail('form outcome', { formResponse, formOutcome });
}

if (failures.length) {
  console.log(`${failures.length} failures of ${runs} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${runs} inputs, no failure`);
