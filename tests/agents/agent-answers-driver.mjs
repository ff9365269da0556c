// Runs the runtime's checks of the user's answers, its model-list reader and its form reader over
// the cases the test names, and prints one JSON line: {answers: {label: {refused, answer}},
// models, fields}.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const runtimeDir = path.resolve(process.argv[2]);
const { ANSWER_CHECKS, fieldsOfSchema, modelEntries } = await import(pathToFileURL(path.join(runtimeDir, 'agent-requests.mjs')).href);

const question = { questions: [{ id: 'q1' }, { id: 'q2' }] };
const form = { mode: 'form', fields: [{ key: 'name', required: true }, { key: 'age' }] };
const link = { mode: 'url' };
const recall = { key: 'k' };
const plan = { availableModes: [{ modeId: 'default' }, { modeId: 'acceptEdits' }], defaultModeId: 'default' };
const cases = {
  question_answered: ['question', question, { answers: { q1: ['Blue'], q2: [] } }],
  question_answers_a_list: ['question', question, { answers: ['Blue'] }],
  question_answer_not_a_list: ['question', question, { answers: { q1: 'Blue' } }],
  question_answer_not_texts: ['question', question, { answers: { q1: [3] } }],
  question_unknown_id: ['question', question, { answers: { q9: ['Blue'] } }],
  question_nothing_given: ['question', question, { answers: { q1: ['  '] } }],
  question_in_own_words: ['question', question, { answers: {}, response: 'Green' }],
  question_response_not_text: ['question', question, { answers: {}, response: { text: 'Green' } }],
  form_accepted: ['elicitation', form, { response: { action: 'accept', content: { name: 'Ada' } } }],
  form_content_not_an_object: ['elicitation', form, { response: { action: 'accept', content: ['Ada'] } }],
  form_content_missing: ['elicitation', form, { response: { action: 'accept' } }],
  form_required_field_empty: ['elicitation', form, { response: { action: 'accept', content: { age: 3 } } }],
  form_declined: ['elicitation', form, { response: { action: 'decline' } }],
  form_unknown_action: ['elicitation', form, { response: { action: 'maybe' } }],
  form_response_not_an_object: ['elicitation', form, { response: 'accept' }],
  link_accepted: ['elicitation', link, { response: { action: 'accept' } }],
  plan_approved: ['planReview', plan, { response: { decision: 'approve', modeId: 'acceptEdits' } }],
  plan_approved_default_mode: ['planReview', plan, { response: { decision: 'approve' } }],
  plan_unknown_mode: ['planReview', plan, { response: { decision: 'approve', modeId: 'yolo' } }],
  plan_revised: ['planReview', plan, { response: { decision: 'revise', feedback: 'More tests.' } }],
  plan_revised_without_feedback: ['planReview', plan, { response: { decision: 'revise', feedback: ' ' } }],
  plan_unknown_decision: ['planReview', plan, { response: { decision: 'later' } }],
  memory_found: ['memoryRecall', recall, { memory: { pref_key: 'k', pref_type: 'user', description: '', content: 'body' } }],
  memory_none: ['memoryRecall', recall, { memory: null }],
  memory_failed: ['memoryRecall', recall, { error: '  could not reach it ' }],
  memory_huge: ['memoryRecall', recall, { memory: { pref_key: 'k', content: 'x'.repeat(300 * 1024) } }],
  memory_missing: ['memoryRecall', recall, {}],
  memory_content_not_text: ['memoryRecall', recall, { memory: { pref_key: 'k', content: 7 } }],
};
const answers = {};
for (const [label, [kind, request, params]] of Object.entries(cases)) {
  const { answer, error } = ANSWER_CHECKS[kind](request, params);
  answers[label] = { refused: Boolean(error), answer: answer ?? null };
}
const models = modelEntries(
  [{ id: 'a', displayName: 'A' }, { displayName: 'no id' }, { id: '' }, { id: 'a', displayName: 'again' }, 'text', { id: 'b' }],
  (m) => m.id,
);
const fields = fieldsOfSchema({
  type: 'object',
  required: ['name'],
  properties: {
    name: { type: 'string', title: 'Name', maxLength: 20 },
    colour: { type: 'string', enum: ['red', 'blue'], enumNames: ['Red', 'Blue'] },
    tags: { type: 'array', items: { enum: ['x', 'y'] } },
    nested: { type: 'object', properties: {} },
  },
});
console.log(JSON.stringify({ answers, models, fields }));
