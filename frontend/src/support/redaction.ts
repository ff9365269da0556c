// The text redaction of support reports, the same table as the backend's (src/reports/redaction.cpp);
// tests/fixtures/redaction_cases.json holds both to it. JavaScript's \s is the Unicode white space the
// backend spells out.
const kPatterns: ReadonlyArray<readonly [RegExp, string]> = [
  [/(\/Users|\/home)\/[^/\s)]+/g, '$HOME'],
  [/[A-Z]:\\Users\\[^\\\s)]+/gi, '$HOME'],
  [/Bearer\s+[A-Za-z0-9._-]+/gi, 'Bearer [REDACTED]'],
  [/tavro_[A-Za-z0-9_-]{8,}/g, '[REDACTED_TAVRO_KEY]'],
  [/sk_(?:live|test)_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  [/pk_(?:live|test)_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  [/whsec_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  [/gh[pousr]_[A-Za-z0-9]{20,}/g, '[REDACTED_GITHUB_TOKEN]'],
  [/AKIA[A-Z0-9]{16}/g, '[REDACTED_AWS_KEY]'],
  [/AIza[A-Za-z0-9_-]{20,}/g, '[REDACTED_GOOGLE_KEY]'],
  [/xox[abprs]-[A-Za-z0-9-]{8,}/g, '[REDACTED_SLACK_TOKEN]'],
  [/0x[a-fA-F0-9]{40,}/g, '[REDACTED_WALLET]'],
  [/eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, '[REDACTED_JWT]'],
  [/[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}/g, '[REDACTED_EMAIL]'],
  [/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, '[REDACTED_UUID]'],
];

export function redactString(text: string): string {
  let out = text;
  // A function replacement, so "$HOME" is not read as a substitution pattern.
  for (const [pattern, replacement] of kPatterns) out = out.replace(pattern, () => replacement);
  return out;
}
