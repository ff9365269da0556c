// What an agent asks the user beyond a permission: questions, an MCP server's form or link, a
// plan to review. Each adapter turns its CLI's own request into one of these records and the
// checked answer back into the CLI's reply; the checks here refuse a malformed answer so the
// request stays pending for a good one.

export const REQUEST_KINDS = {
  question: { notice: 'question', label: 'Question request' },
  elicitation: { notice: 'elicitation', label: 'MCP request' },
  planReview: { notice: 'plan-review', label: 'Plan review' },
  // Answered by the page itself, not the user: a shorter wait.
  memoryRecall: { notice: 'memory-recall', label: 'Memory recall', timeoutMs: 30_000 },
};

const MAX_ANSWER_CHARS = 64 * 1024;
const MAX_ITEMS = 64;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (typeof value === 'string' ? value : '');

// {answers: {questionId: [texts]}, response?}: every answered id must be one asked, every value a
// list of texts; a reply in the user's own words (`response`) may stand in for the answers.
export function checkQuestionAnswer(request, params) {
  const { answers, response } = params ?? {};
  if (!isObject(answers)) return { error: 'answers must map each question to a list of answers' };
  if (response !== undefined && response !== null && typeof response !== 'string') return { error: 'response must be text' };
  const asked = new Set((request.questions ?? []).map((q) => q.id));
  const checked = {};
  for (const [id, given] of Object.entries(answers)) {
    if (!asked.has(id)) return { error: `no question ${id} was asked` };
    if (!Array.isArray(given) || given.length > MAX_ITEMS || !given.every((a) => typeof a === 'string' && a.length <= MAX_ANSWER_CHARS))
      return { error: `the answer to ${id} must be a list of texts` };
    const kept = given.map((a) => a.trim()).filter(Boolean);
    if (kept.length) checked[id] = kept;
  }
  const reply = typeof response === 'string' ? response.trim().slice(0, MAX_ANSWER_CHARS) : '';
  if (!reply && Object.keys(checked).length === 0) return { error: 'no answer was given' };
  return { answer: { answers: checked, response: reply || null } };
}

// {action "accept", content {…}} / {action "decline"} / {action "cancel"}.
export function checkElicitationAnswer(request, params) {
  const response = params?.response;
  if (!isObject(response)) return { error: 'response must be an object' };
  const { action, content } = response;
  if (action === 'decline' || action === 'cancel') return { answer: { action } };
  if (action !== 'accept') return { error: `unknown action: ${String(action)}` };
  if (request.mode === 'url') return { answer: { action } };
  if (!isObject(content)) return { error: 'content must be an object' };
  if (JSON.stringify(content).length > MAX_ANSWER_CHARS) return { error: 'content is too large' };
  for (const field of request.fields ?? []) {
    if (field.required && (content[field.key] === undefined || content[field.key] === null || content[field.key] === ''))
      return { error: `${field.label || field.key} is required` };
  }
  return { answer: { action, content } };
}

// {decision "approve", modeId} / {decision "revise", feedback}.
export function checkPlanReviewAnswer(request, params) {
  const response = params?.response;
  if (!isObject(response)) return { error: 'response must be an object' };
  if (response.decision === 'approve') {
    const modes = (request.availableModes ?? []).map((m) => m.modeId);
    const modeId = response.modeId ?? request.defaultModeId;
    if (typeof modeId !== 'string' || (modes.length && !modes.includes(modeId))) return { error: `unknown mode: ${String(response.modeId)}` };
    return { answer: { decision: 'approve', modeId } };
  }
  if (response.decision === 'revise') {
    const feedback = text(response.feedback).trim();
    if (!feedback) return { error: 'feedback must say what to change' };
    return { answer: { decision: 'revise', feedback: feedback.slice(0, MAX_ANSWER_CHARS) } };
  }
  return { error: `unknown decision: ${String(response.decision)}` };
}

// The page's answer to a memory recall: {memory: {pref_key, pref_type, description, content, …}}
// for a saved entry, {memory: null} for none, or {error: text} when it could not be read. The
// content is cut to MAX_MEMORY_CHARS; the other cells to MAX_MEMORY_CELL_CHARS.
const MAX_MEMORY_CHARS = 256 * 1024;
const MAX_MEMORY_CELL_CHARS = 1024;
export function checkMemoryRecallAnswer(request, params) {
  if (typeof params?.error === 'string' && params.error.trim()) return { answer: { error: params.error.trim().slice(0, MAX_MEMORY_CELL_CHARS) } };
  if (!params || !('memory' in params)) return { error: 'memory must be the entry, or null for none' };
  const { memory } = params;
  if (memory === null) return { answer: { memory: null } };
  if (!isObject(memory) || typeof memory.content !== 'string') return { error: 'memory must carry its content as text' };
  const cell = (value) => (typeof value === 'string' && value ? value.slice(0, MAX_MEMORY_CELL_CHARS) : null);
  const cut = memory.content.length > MAX_MEMORY_CHARS;
  return {
    answer: {
      memory: {
        key: cell(memory.pref_key) ?? request.key,
        type: cell(memory.pref_type),
        description: cell(memory.description),
        content: cut ? `${memory.content.slice(0, MAX_MEMORY_CHARS)}\n[… cut at ${MAX_MEMORY_CHARS} characters]` : memory.content,
      },
    },
  };
}

export const ANSWER_CHECKS = {
  question: checkQuestionAnswer,
  elicitation: checkElicitationAnswer,
  planReview: checkPlanReviewAnswer,
  memoryRecall: checkMemoryRecallAnswer,
};

// An MCP form's JSON schema as the page's fields. Only flat properties of the kinds MCP allows;
// anything else is dropped, and a form with no field left is a plain confirmation.
export function fieldsOfSchema(schema) {
  if (!isObject(schema) || !isObject(schema.properties)) return [];
  const required = new Set(Array.isArray(schema.required) ? schema.required.filter((r) => typeof r === 'string') : []);
  const fields = [];
  for (const [key, property] of Object.entries(schema.properties).slice(0, MAX_ITEMS)) {
    if (!isObject(property)) continue;
    const field = { key, label: text(property.title) || key, required: required.has(key) };
    if (text(property.description)) field.description = property.description;
    if (property.default !== undefined) field.defaultValue = property.default;
    const choices = (list) =>
      (Array.isArray(list) ? list : [])
        .slice(0, MAX_ITEMS)
        .map((o) => (isObject(o) ? { value: String(o.const ?? ''), label: text(o.title) || String(o.const ?? '') } : { value: String(o), label: String(o) }))
        .filter((o) => o.value !== '');
    if (property.type === 'array') {
      const items = isObject(property.items) ? property.items : {};
      Object.assign(field, { type: 'multi-select', options: choices(items.enum ?? items.anyOf ?? items.oneOf) });
      if (Number.isInteger(property.minItems)) field.minItems = property.minItems;
      if (Number.isInteger(property.maxItems)) field.maxItems = property.maxItems;
    } else if (Array.isArray(property.enum) || Array.isArray(property.oneOf) || Array.isArray(property.anyOf)) {
      const names = Array.isArray(property.enumNames) ? property.enumNames : [];
      const options = Array.isArray(property.enum)
        ? property.enum.slice(0, MAX_ITEMS).map((v, i) => ({ value: String(v), label: text(names[i]) || String(v) }))
        : choices(property.oneOf ?? property.anyOf);
      Object.assign(field, { type: 'single-select', options });
    } else if (['string', 'number', 'integer', 'boolean'].includes(property.type)) {
      field.type = property.type;
      for (const bound of ['minLength', 'maxLength', 'minimum', 'maximum']) if (Number.isFinite(property[bound])) field[bound] = property[bound];
      if (['email', 'uri', 'date', 'date-time'].includes(property.format)) field.format = property.format;
    } else {
      continue;
    }
    fields.push(field);
  }
  return fields;
}

// A CLI's model list as the pickers read it: an entry without an id is dropped, as is a repeat.
const MAX_MODELS = 200;
export function modelEntries(list, idOf) {
  const seen = new Set();
  const models = [];
  for (const entry of Array.isArray(list) ? list.slice(0, MAX_MODELS) : []) {
    if (!isObject(entry)) continue;
    const modelId = idOf(entry);
    if (typeof modelId !== 'string' || !modelId.trim() || seen.has(modelId)) continue;
    seen.add(modelId);
    const name = [entry.displayName, entry.name, entry.label].find((n) => typeof n === 'string' && n.trim()) ?? modelId;
    models.push({ modelId, name, description: text(entry.description) });
  }
  return models;
}
