// Splits "<think>…</think>" that some agents print inline. The stream variant holds back a tail
// that could still become the awaited tag, so a tag cut across chunks never shows as text.
export interface ThinkTagState {
  insideThink: boolean;
  pending: string;
}

export interface ThinkSplit {
  content: string;
  thinking: string;
}

const kOpen = '<think>';
const kClose = '</think>';

export const newThinkTagState = (): ThinkTagState => ({ insideThink: false, pending: '' });

// The longest suffix of `text` that begins `tag` and is shorter than it.
function heldBackLength(text: string, tag: string): number {
  const lower = text.toLowerCase();
  for (let length = Math.min(tag.length - 1, lower.length); length > 0; length -= 1) {
    if (tag.startsWith(lower.slice(lower.length - length))) return length;
  }
  return 0;
}

export function feedThinkTags(state: ThinkTagState, piece: string): ThinkSplit {
  const out: ThinkSplit = { content: '', thinking: '' };
  let text = state.pending + piece;
  state.pending = '';
  for (;;) {
    const tag = state.insideThink ? kClose : kOpen;
    const at = text.toLowerCase().indexOf(tag);
    const emit = (part: string) => {
      if (state.insideThink) out.thinking += part;
      else out.content += part;
    };
    if (at < 0) {
      const hold = heldBackLength(text, tag);
      emit(text.slice(0, text.length - hold));
      state.pending = text.slice(text.length - hold);
      return out;
    }
    emit(text.slice(0, at));
    state.insideThink = !state.insideThink;
    text = text.slice(at + tag.length);
  }
}

// End of the stream: what was held back goes to the side the parser is on.
export function endThinkTags(state: ThinkTagState): ThinkSplit {
  const rest = state.pending;
  state.pending = '';
  return state.insideThink ? { content: '', thinking: rest } : { content: rest, thinking: '' };
}

const tidy = (text: string) =>
  text
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();

export function splitThinkTags(text: string): ThinkSplit {
  const state = newThinkTagState();
  const thinking: string[] = [];
  let content = '';
  let current = '';
  const take = (split: ThinkSplit, wasInside: boolean) => {
    content += split.content;
    current += split.thinking;
    if (wasInside && !state.insideThink && current !== '') {
      thinking.push(current);
      current = '';
    }
  };
  // Feed tag by tag so each thinking part stays separate.
  let rest = text;
  while (rest !== '') {
    const tag = state.insideThink ? kClose : kOpen;
    const at = rest.toLowerCase().indexOf(tag);
    const piece = at < 0 ? rest : rest.slice(0, at + tag.length);
    rest = at < 0 ? '' : rest.slice(at + tag.length);
    const wasInside = state.insideThink;
    take(feedThinkTags(state, piece), wasInside);
  }
  const end = endThinkTags(state);
  content += end.content;
  current += end.thinking;
  if (current !== '') thinking.push(current);
  return { content: tidy(content), thinking: tidy(thinking.join('\n\n')) };
}
