// A user row's text as the conversation views show it: written as typed, web addresses as links,
// and a "/name" that names an installed skill as a chip that puts its command back in the composer.
import { escapeHtml } from './markdownCore';

function linkified(text: string): string {
  return text
    .split(/(https?:\/\/[^\s<>"']+)/g)
    .map((part, index) =>
      index % 2 === 1
        ? `<a href="${escapeHtml(part)}" class="external-link" data-external-url="${escapeHtml(part)}">${escapeHtml(part)}</a>`
        : escapeHtml(part),
    )
    .join('');
}

// A "/name" at a line start or after white space that names an installed skill (by lower-case
// command name → slug) becomes a chip carrying the rest of its line as the skill's arguments.
export function userHtml(text: string, skillCommands: ReadonlyMap<string, string> = new Map()): string {
  if (skillCommands.size === 0) return linkified(text);
  return text
    .split('\n')
    .map((line) => {
      for (const match of line.matchAll(/(^|\s)\/([^\s/]+)/g)) {
        const slug = skillCommands.get(match[2]!.toLowerCase());
        if (slug === undefined) continue;
        const start = match.index + match[1]!.length;
        const rest = line.slice(start + 1 + match[2]!.length);
        const chip = `<button type="button" class="skill-chip" data-skill-slug="${escapeHtml(slug)}" data-skill-args="${escapeHtml(rest.trim())}">/${escapeHtml(match[2]!)}</button>`;
        return `${linkified(line.slice(0, start))}${chip}${linkified(rest)}`;
      }
      return linkified(line);
    })
    .join('\n');
}

// What a chip puts in the composer: "/{slug} {args}".
export function skillChipCommand(chip: HTMLElement): string {
  const { skillSlug = '', skillArgs = '' } = chip.dataset;
  return `/${skillSlug} ${skillArgs}`;
}
