// What the inline edit asks the model, and how its streamed answer becomes code and a line diff.

export function inlineEditPrompt(language: string, code: string, instruction: string): string {
  return [
    'You are a code editor. Modify the following',
    '',
    language,
    '',
    'code according to the user\'s instruction. Return ONLY the modified code without any explanation, markdown fences, or additional text.',
    '',
    'Code to modify:',
    code,
    '',
    `Instruction: ${instruction.trim()}`,
    '',
    'Modified code:',
  ].join('\n');
}

const kFence = /```[\w+#.-]*\n?([\s\S]*?)```/;

// The inside of the first complete fenced block, else the whole answer; both trimmed.
export function answerCode(answer: string): string {
  const match = kFence.exec(answer);
  return (match === null ? answer : (match[1] ?? '')).trim();
}

export type DiffLine = { kind: 'same' | 'removed' | 'added'; text: string };

// Line by line from the top: where the lines differ the old one is removed and the new one added.
export function lineDiff(before: string, after: string): DiffLine[] {
  const old = before.split('\n');
  const next = after.split('\n');
  const out: DiffLine[] = [];
  for (let i = 0; i < Math.max(old.length, next.length); i += 1) {
    const a = old[i];
    const b = next[i];
    if (a !== undefined && b !== undefined && a === b) out.push({ kind: 'same', text: a });
    else {
      if (a !== undefined) out.push({ kind: 'removed', text: a });
      if (b !== undefined) out.push({ kind: 'added', text: b });
    }
  }
  return out;
}
