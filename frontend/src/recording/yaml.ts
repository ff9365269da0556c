// The page's own YAML writer for a skill's spec: texts as JSON strings, so nothing a model wrote
// can change the document's structure.

export type YamlValue = null | string | number | boolean | YamlValue[] | { [key: string]: YamlValue | undefined };

function isMapping(value: YamlValue): value is { [key: string]: YamlValue | undefined } {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function scalar(value: YamlValue): string {
  if (value === null) return 'null';
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

function key(name: string): string {
  return /^[A-Za-z0-9_-]+$/.test(name) ? name : JSON.stringify(name);
}

const pad = (n: number) => ' '.repeat(n);
const isNested = (value: YamlValue) => Array.isArray(value) || isMapping(value);

function nested(value: YamlValue, indent: number, lines: string[]): void {
  if (Array.isArray(value)) {
    if (value.length === 0) lines.push(`${pad(indent)}[]`);
    else writeList(value, indent, lines);
  } else if (isMapping(value)) {
    if (Object.values(value).every((member) => member === undefined)) lines.push(`${pad(indent)}{}`);
    else writeMapping(value, indent, lines);
  }
}

function writeMapping(mapping: { [key: string]: YamlValue | undefined }, indent: number, lines: string[], firstPrefix?: string): void {
  let first = true;
  for (const [name, value] of Object.entries(mapping)) {
    if (value === undefined) continue;
    const lead = first && firstPrefix !== undefined ? firstPrefix : pad(indent);
    first = false;
    if (isNested(value)) {
      lines.push(`${lead}${key(name)}:`);
      nested(value, indent + 2, lines);
    } else lines.push(`${lead}${key(name)}: ${scalar(value)}`);
  }
}

function writeList(list: YamlValue[], indent: number, lines: string[]): void {
  for (const element of list) {
    if (Array.isArray(element)) {
      lines.push(`${pad(indent)}-`);
      nested(element, indent + 2, lines);
    } else if (isMapping(element)) {
      if (Object.values(element).every((member) => member === undefined)) lines.push(`${pad(indent)}- {}`);
      else writeMapping(element, indent + 2, lines, `${pad(indent)}- `);
    } else lines.push(`${pad(indent)}- ${scalar(element)}`);
  }
}

export function toYaml(document: { [key: string]: YamlValue | undefined }): string {
  const lines: string[] = [];
  writeMapping(document, 0, lines);
  return `${lines.join('\n')}\n`;
}
