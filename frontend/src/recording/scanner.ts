// The sensitive-content scanner of skill drafts: nine ordered rules, capped findings.

export type FindingSeverity = 'block' | 'warn';
export type FindingArtifact = 'trace' | 'video' | 'metadata' | 'context' | 'transcript';
export const kArtifacts: readonly FindingArtifact[] = ['trace', 'video', 'metadata', 'context', 'transcript'];

export interface RedactionFinding {
  id: string;
  severity: FindingSeverity;
  label: string;
  description: string;
  artifact: FindingArtifact;
  resolved: boolean;
}

export const kMaxFindings = 25;

interface Rule {
  key: string;
  severity: FindingSeverity;
  label: string;
  description: string;
  pattern: RegExp;
  accept?: (match: string) => boolean;
}

export function passesLuhn(digits: string): boolean {
  let sum = 0;
  for (let i = 0; i < digits.length; i += 1) {
    let digit = digits.charCodeAt(digits.length - 1 - i) - 48;
    if (i % 2 === 1) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10 === 0;
}

const kRules: readonly Rule[] = [
  {
    key: 'private_key',
    severity: 'block',
    label: 'Private key',
    description: 'A private key marker appears in the recording artifact.',
    pattern: /-----BEGIN [A-Z ]*PRIVATE KEY-----/gi,
  },
  {
    key: 'jwt',
    severity: 'block',
    label: 'Token',
    description: 'A JWT-like token appears in the recording artifact.',
    pattern: /\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b/g,
  },
  {
    key: 'credential_assignment',
    severity: 'block',
    label: 'Credential',
    description: 'A credential-like assignment appears in the recording artifact.',
    pattern: /\b(?:api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|password|passwd|pwd)\b\s*[:=]\s*["']?[A-Za-z0-9_./+=-]{8,}/gi,
  },
  {
    key: 'payment_card',
    severity: 'block',
    label: 'Payment card',
    description: 'A payment-card-like value appears in the recording artifact.',
    pattern: /\b(?:\d[ -]*?){13,19}\b/g,
    accept: (match) => {
      const digits = match.replace(/\D/g, '');
      return digits.length >= 13 && digits.length <= 19 && passesLuhn(digits);
    },
  },
  {
    key: 'ssn',
    severity: 'block',
    label: 'SSN',
    description: 'A US SSN-like value appears in the recording artifact.',
    pattern: /\b\d{3}-\d{2}-\d{4}\b/g,
  },
  {
    key: 'local_file_path',
    severity: 'block',
    label: 'Local file path',
    description: 'A local filesystem path appears in the recording artifact.',
    pattern: /(?:\/(?:Users|home|private\/var|var\/folders|tmp)\/[^\s"'<>]+|[A-Za-z]:\\(?:Users|Documents and Settings)\\[^\s"'<>]+)/g,
  },
  {
    key: 'local_file_url',
    severity: 'block',
    label: 'Local file URL',
    description: 'A local file URL appears in the recording artifact.',
    pattern: /\bfile:\/\/\/[^\s"'<>]+/gi,
  },
  {
    key: 'email',
    severity: 'warn',
    label: 'Email address',
    description: 'An email address appears in the recording artifact.',
    pattern: /\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b/gi,
  },
  {
    key: 'internal_url',
    severity: 'warn',
    label: 'Internal URL',
    description: 'An internal or local URL appears in the recording artifact.',
    pattern:
      /\bhttps?:\/\/(?:localhost|127\.0\.0\.1|10\.\d{1,3}\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[0-1])\.\d{1,3}\.\d{1,3}|[^\s/]+(?:\.internal|\.local))(?:[^\s]*)?/gi,
  },
];

export function scanSensitiveContent(text: string, artifact: FindingArtifact, maxFindings = kMaxFindings): RedactionFinding[] {
  const findings: RedactionFinding[] = [];
  if (text.trim() === '' || maxFindings <= 0) return findings;
  for (const rule of kRules) {
    // A fresh expression each time: the shared one would keep its position between calls.
    for (const match of text.matchAll(new RegExp(rule.pattern.source, rule.pattern.flags))) {
      if (rule.accept !== undefined && !rule.accept(match[0])) continue;
      findings.push({
        id: `${artifact}-${rule.key}-${findings.length + 1}`,
        severity: rule.severity,
        label: rule.label,
        description: rule.description,
        artifact,
        resolved: false,
      });
      if (findings.length >= maxFindings) return findings;
    }
  }
  return findings;
}
