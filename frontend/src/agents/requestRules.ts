// The request cards' pure rules: the risk of a permission, its action line, the answers of a
// question card, the elicitation form's checks and the automatic review's outcome label.

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

export type Risk = 'high' | 'medium' | 'low';

// Case-sensitive on purpose: the runtimes name their shell tools in lower case.
export function permissionRisk(toolCall: unknown): Risk {
  if (!isObject(toolCall)) return 'medium';
  const title = str(toolCall.title) || str(toolCall.name);
  if (['terminal', 'bash', 'shell'].some((w) => title.includes(w))) return 'high';
  if (['write', 'delete', 'remove'].some((w) => title.includes(w))) return 'medium';
  return 'low';
}

export function permissionAction(toolCall: unknown): string {
  if (!isObject(toolCall)) return 'Unknown action';
  const title = str(toolCall.title) || str(toolCall.name) || 'unknown';
  const input = isObject(toolCall.input) ? toolCall.input : isObject(toolCall.arguments) ? toolCall.arguments : {};
  if (str(input.command)) return `${title}: ${str(input.command)}`;
  if (str(input.path)) return `${title}: ${str(input.path)}`;
  return title;
}

export interface QuestionDraft {
  chosen: string[];
  otherChosen: boolean;
  otherText: string;
}

export interface QuestionShape {
  id: string;
  multiSelect?: boolean;
  options?: { label: string }[];
}

export function questionAnswer(question: QuestionShape, draft: QuestionDraft): string[] {
  const hasOptions = (question.options ?? []).length > 0;
  const typed = draft.otherText.trim();
  const useTyped = (draft.otherChosen || !hasOptions) && typed !== '';
  if (!question.multiSelect && useTyped) return [typed];
  const answers = [...draft.chosen, ...(useTyped ? [typed] : [])];
  return answers.filter((a) => a.trim() !== '');
}

export interface ElicitationField {
  key: string;
  label?: string;
  type: 'string' | 'number' | 'integer' | 'boolean' | 'single-select' | 'multi-select';
  required?: boolean;
  defaultValue?: unknown;
  minLength?: number;
  maxLength?: number;
  format?: 'email' | 'uri' | 'date' | 'date-time';
  minimum?: number;
  maximum?: number;
  options?: { value: string; label?: string }[];
  minItems?: number;
  maxItems?: number;
}

export function fieldHasValue(field: ElicitationField, value: unknown): boolean {
  if (value === null || value === undefined) return false;
  if (field.type === 'string' || field.type === 'single-select') return typeof value === 'string' && value !== '';
  if (field.type === 'multi-select') return Array.isArray(value) && value.length > 0;
  return true;
}

const kEmail = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const kDate = /^\d{4}-\d{2}-\d{2}$/;

function validUrl(text: string): boolean {
  try {
    return new URL(text).protocol !== '';
  } catch {
    return false;
  }
}

export function fieldError(field: ElicitationField, value: unknown): string | null {
  const label = field.label || field.key;
  if (!fieldHasValue(field, value)) return field.required ? `${label} is required.` : null;
  switch (field.type) {
    case 'string': {
      if (typeof value !== 'string') return `${label} must be text.`;
      if (field.minLength !== undefined && value.length < field.minLength) return `${label} must be at least ${field.minLength} characters.`;
      if (field.maxLength !== undefined && value.length > field.maxLength) return `${label} must be at most ${field.maxLength} characters.`;
      if (field.format === 'email' && !kEmail.test(value)) return `${label} must be a valid email address.`;
      if (field.format === 'uri' && !validUrl(value)) return `${label} must be a valid URL.`;
      if (field.format === 'date' && !kDate.test(value)) return `${label} must be a valid date.`;
      if (field.format === 'date-time' && (!value.includes('T') || Number.isNaN(Date.parse(value)))) return `${label} must be a valid date and time.`;
      return null;
    }
    case 'single-select':
      return (field.options ?? []).some((o) => o.value === value) ? null : `Choose a valid ${label} option.`;
    case 'multi-select': {
      const list = value as unknown[];
      if (list.some((v) => !(field.options ?? []).some((o) => o.value === v))) return `Choose valid ${label} options.`;
      if (field.minItems !== undefined && list.length < field.minItems) return `Choose at least ${field.minItems} ${label} options.`;
      if (field.maxItems !== undefined && list.length > field.maxItems) return `Choose at most ${field.maxItems} ${label} options.`;
      return null;
    }
    case 'number':
    case 'integer': {
      if (typeof value !== 'number' || !Number.isFinite(value) || (field.type === 'integer' && !Number.isInteger(value))) return `${label} must be a valid ${field.type}.`;
      if (field.minimum !== undefined && value < field.minimum) return `${label} must be at least ${field.minimum}.`;
      if (field.maximum !== undefined && value > field.maximum) return `${label} must be at most ${field.maximum}.`;
      return null;
    }
    case 'boolean':
      return typeof value === 'boolean' ? null : `Choose Yes or No for ${label}.`;
  }
}

// The content sent holds only the fields that have a value; null when a field fails its check.
export function elicitationContent(fields: readonly ElicitationField[], values: Record<string, unknown>): { errors: Record<string, string>; content: Record<string, unknown> | null } {
  const errors: Record<string, string> = {};
  const content: Record<string, unknown> = {};
  for (const field of fields) {
    const error = fieldError(field, values[field.key]);
    if (error) errors[field.key] = error;
    else if (fieldHasValue(field, values[field.key])) content[field.key] = values[field.key];
  }
  return { errors, content: Object.keys(errors).length === 0 ? content : null };
}

export interface GuardianReview {
  reviewId?: string;
  status?: string;
  reviewFailed?: boolean;
  riskLevel?: string;
  rationale?: string;
  canOverride?: boolean;
  overrideRequested?: boolean;
  overrideEvent?: unknown;
}

// An approved review is only worth a line when it rated the action high or critical.
export function guardianShown(review: GuardianReview | undefined): boolean {
  if (!review) return false;
  if (review.status !== 'approved') return true;
  return review.riskLevel === 'high' || review.riskLevel === 'critical';
}

export function guardianLabel(review: GuardianReview): string {
  if (review.status === 'denied' && review.reviewFailed) return 'Review failed';
  switch (review.status) {
    case 'approved':
      return 'Reviewed · approved';
    case 'denied':
      return 'Reviewed · blocked';
    case 'timedOut':
      return 'Review timed out';
    case 'aborted':
      return 'Review stopped';
    default:
      return 'Reviewing action…';
  }
}
