// A reviewed skill draft as an agent skill's files, and those files as a ustar archive.
import type { RecordingSkillDraft } from './drafts';
import { toYaml, type YamlValue } from './yaml';

export interface BundleFile {
  path: string;
  content: string;
}

export interface RecordingSkillBundle {
  slug: string;
  files: BundleFile[];
}

export function skillSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 72)
    .replace(/-+$/, '');
  return slug === '' ? 'recorded-workflow' : slug;
}

export function oneLine(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

function bullets(items: readonly string[], fallback: string): string[] {
  return items.length === 0 ? [`- ${fallback}`] : items.map((item) => `- ${oneLine(item)}`);
}

export function skillDescription(draft: RecordingSkillDraft): string {
  const title = draft.title.trim();
  const description = draft.description.trim() || `Run ${title || 'the recorded workflow'}.`;
  const use = title !== '' ? `Use when the user asks to run the recorded workflow "${title}".` : 'Use when the user asks to run this recorded workflow.';
  return `${description} ${use}`;
}

export function triggerForm(text: string): string | null {
  let form = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, ' ')
    .replace(/ +/g, ' ')
    .trim();
  if (form === '') return null;
  if (form.length > 96) {
    const cut = form.slice(0, 96);
    const lastBlank = cut.search(/\s+\S*$/);
    form = lastBlank >= 0 ? cut.slice(0, lastBlank) : '';
    if (form === '') return null;
  }
  return form;
}

export function skillTriggers(draft: RecordingSkillDraft): string[] {
  const title = triggerForm(draft.title);
  const description = triggerForm(draft.description);
  const triggers: string[] = [];
  const add = (trigger: string | null) => {
    if (trigger !== null && !triggers.includes(trigger)) triggers.push(trigger);
  };
  if (title !== null) add(title.startsWith('run ') ? title : `run ${title}`);
  add(title);
  if (description !== title) add(description);
  return triggers.length === 0 ? ['run recorded workflow'] : triggers;
}

function skillDocument(draft: RecordingSkillDraft, slug: string): string {
  const inputs = draft.inputs.map((input) => {
    const source = input.source !== undefined ? `, source: ${oneLine(input.source)}` : '';
    return `${oneLine(input.name)} (${input.type}, ${input.required ? 'required' : 'optional'}${source}): ${oneLine(input.description ?? input.label)}`;
  });
  const steps =
    draft.steps.length === 0
      ? ['1. Review the generated plan before publishing.']
      : draft.steps.map((step, index) => {
          const labels = [step.essential ? 'essential' : 'optional', ...(step.needsConfirmation ? ['needs confirmation'] : [])];
          return `${index + 1}. ${oneLine(step.intent)} (${labels.join(', ')})`;
        });
  const checks = draft.verification.map((check) => [check.label, check.kind, check.value].filter((part) => part !== undefined).join(' - '));
  return [
    '---',
    `name: ${JSON.stringify(slug)}`,
    `description: ${JSON.stringify(skillDescription(draft))}`,
    'metadata:',
    `  tags: ${JSON.stringify('recorded unverified')}`,
    '---',
    '',
    `# ${oneLine(draft.title)}`,
    '',
    oneLine(draft.description),
    '',
    '## Runtime Instructions',
    '',
    'Load `skill.spec.yaml`, copy `config.example.json` to `config.json`, collect any required inputs, install `requirements.txt` if needed, follow the workflow plan with the host agent\'s browser or computer-use tools, and run `python3 scripts/agent.py --config config.json --dry-run` as a smoke check before irreversible actions.',
    '',
    '## Inputs',
    '',
    ...bullets(inputs, 'No runtime inputs were inferred.'),
    '',
    '## Workflow',
    '',
    ...steps,
    '',
    '## Assumptions',
    '',
    ...bullets(draft.assumptions, 'No assumptions were recorded.'),
    '',
    '## Verification',
    '',
    ...bullets(checks, 'No verification checks were generated.'),
    '',
    '## Recovery',
    '',
    ...bullets(
      draft.recovery.map((entry) => `${entry.when}: ${entry.do}`),
      'No recovery guidance was generated.',
    ),
    '',
    '## Status',
    '',
    'This skill was generated from a workflow recording and starts as recorded/unverified until a real run verifies it.',
    '',
  ].join('\n');
}

// Drops the members without a value, as the spec document leaves them out.
function present<T extends object>(record: T): { [key: string]: YamlValue } {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined)) as { [key: string]: YamlValue };
}

export function specDocument(draft: RecordingSkillDraft, slug: string): string {
  const inputs: { [key: string]: YamlValue } = {};
  for (const input of draft.inputs) {
    inputs[input.name] = present({ type: input.type, label: input.label, description: input.description, required: input.required, source: input.source });
  }
  return toYaml({
    skill: slug,
    description: skillDescription(draft),
    triggers: skillTriggers(draft),
    status: 'recorded_unverified',
    runtime: { kind: 'agentic', language: 'python', entrypoint: 'scripts/agent.py' },
    plan: draft.steps.map((step) => ({
      id: step.id,
      intent: step.intent,
      target: step.target === undefined ? null : (present(step.target) as YamlValue),
      narration: step.narration ?? null,
      essential: step.essential,
      needsConfirmation: step.needsConfirmation,
    })),
    inputs,
    assumptions: draft.assumptions,
    verification: draft.verification.map((check) => present(check)),
    recovery: draft.recovery.map((entry) => present(entry)),
    policies: { requiresHumanConfirm: true, publicBundleExcludesRecordingArtifacts: true },
    tests: { smoke: ['tests/test_smoke.py'] },
    publish: { visibility: 'private' },
  });
}

export const kAgentScript = `#!/usr/bin/env python3
"""Smoke helper for a recorded Tavro skill."""

import argparse
import json
import sys
from pathlib import Path

import yaml


def load_mapping(path, loader):
    try:
        with open(path, encoding="utf-8") as handle:
            value = loader(handle)
    except FileNotFoundError:
        return {}
    return value if isinstance(value, dict) else {}


def required_inputs(spec_inputs):
    names = []
    if isinstance(spec_inputs, dict):
        for name, item in spec_inputs.items():
            if not isinstance(name, str):
                continue
            if not isinstance(item, dict) or item.get("required", True) is True:
                names.append(name)
    elif isinstance(spec_inputs, list):
        for item in spec_inputs:
            if isinstance(item, dict) and isinstance(item.get("name"), str) and item.get("required", True) is True:
                names.append(item["name"])
    return names


def main():
    parser = argparse.ArgumentParser(description="Smoke check of a recorded skill.")
    parser.add_argument("--config", default="config.json")
    parser.add_argument("--dry-run", action="store_true")
    options = parser.parse_args()

    skill_dir = Path(__file__).resolve().parent.parent
    spec = load_mapping(skill_dir / "skill.spec.yaml", yaml.safe_load)
    config = load_mapping(options.config, json.load)

    dry_run = options.dry_run or config.get("dryRun") is True
    inputs = config.get("inputs")
    if not isinstance(inputs, dict):
        inputs = {}
    missing = [name for name in required_inputs(spec.get("inputs")) if inputs.get(name) in (None, "")]
    confirm = config.get("confirmBeforeSubmit", True)

    blocked = None
    if not dry_run and missing:
        blocked = "missing_required_inputs"
    elif not dry_run and confirm:
        blocked = "confirm_before_submit"

    report = {
        "skill": spec.get("skill"),
        "status": spec.get("status"),
        "dry_run": dry_run,
        "ready_for_execution": blocked is None,
        "blocked_reason": blocked,
        "inputs": inputs,
        "missing_required_inputs": missing,
        "confirm_before_submit": confirm,
        "plan": spec.get("plan") or [],
        "verification": spec.get("verification") or [],
    }
    print(json.dumps(report, indent=2))
    if not dry_run and missing:
        return 2
    if not dry_run and confirm:
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
`;

export const kSmokeTest = `from pathlib import Path

import yaml


def test_recorded_skill_spec_has_review_contract():
    spec_path = Path(__file__).resolve().parent.parent / "skill.spec.yaml"
    with open(spec_path, encoding="utf-8") as handle:
        spec = yaml.safe_load(handle)
    assert spec["runtime"]["kind"] == "agentic"
    assert spec["runtime"]["language"] == "python"
    assert spec["status"] == "recorded_unverified"
    assert isinstance(spec["triggers"], list)
    assert isinstance(spec["inputs"], dict)
    assert isinstance(spec["plan"], list)
    assert isinstance(spec["verification"], list)
    assert spec["policies"]["publicBundleExcludesRecordingArtifacts"] is True
`;

export function buildSkillBundle(draft: RecordingSkillDraft): RecordingSkillBundle {
  const slug = skillSlug(draft.title);
  const config = { inputs: Object.fromEntries(draft.inputs.map((input) => [input.name, null])), dryRun: true, confirmBeforeSubmit: true };
  return {
    slug,
    files: [
      { path: 'SKILL.md', content: skillDocument(draft, slug) },
      { path: 'skill.spec.yaml', content: specDocument(draft, slug) },
      { path: 'scripts/agent.py', content: kAgentScript },
      { path: 'config.example.json', content: `${JSON.stringify(config, null, 2)}\n` },
      { path: 'requirements.txt', content: 'PyYAML>=6.0.2\n' },
      { path: 'tests/test_smoke.py', content: kSmokeTest },
    ],
  };
}

export function provenanceFile(draft: RecordingSkillDraft, slug: string): BundleFile {
  const blocking = draft.redactions.filter((finding) => finding.severity === 'block');
  const warnings = draft.redactions.filter((finding) => finding.severity !== 'block');
  const record = {
    version: 1,
    kind: 'workflow_recording_provenance',
    slug,
    draftId: draft.id,
    sessionId: draft.sessionId,
    status: draft.status,
    createdAtMs: draft.createdAtMs,
    updatedAtMs: draft.updatedAtMs,
    counts: {
      steps: draft.steps.length,
      inputs: draft.inputs.length,
      assumptions: draft.assumptions.length,
      verification: draft.verification.length,
      recovery: draft.recovery.length,
      redactions: draft.redactions.length,
    },
    capture: draft.capture ?? null,
    redactionSummary: {
      blocking: blocking.length,
      warnings: warnings.length,
      unresolvedBlocking: blocking.filter((finding) => !finding.resolved).length,
      unresolvedWarnings: warnings.filter((finding) => !finding.resolved).length,
    },
    publicBundleExcludesRecordingArtifacts: true,
  };
  return { path: '.tavro-recording/provenance.json', content: `${JSON.stringify(record, null, 2)}\n` };
}

// ---- the archive

const kBlock = 512;
const encoder = new TextEncoder();

export function tarUnsafeText(name: string): string {
  return `Recording skill bundle file path is not tar-safe: ${name}`;
}

function tarSafe(name: string): boolean {
  if (name === '' || encoder.encode(name).length > 100 || name.startsWith('/') || name.includes('\\')) return false;
  return name.split('/').every((segment) => segment !== '' && segment !== '.' && segment !== '..');
}

function octal(value: number, digits: number): string {
  return value.toString(8).padStart(digits, '0');
}

function putText(header: Uint8Array, offset: number, text: string): void {
  header.set(encoder.encode(text), offset);
}

function tarHeader(name: string, size: number, mtime: number): Uint8Array {
  const header = new Uint8Array(kBlock);
  putText(header, 0, name);
  putText(header, 100, '0000644\0');
  putText(header, 108, '0000000\0');
  putText(header, 116, '0000000\0');
  putText(header, 124, `${octal(size, 11)}\0`);
  putText(header, 136, `${octal(mtime, 11)}\0`);
  putText(header, 156, '0');
  putText(header, 257, 'ustar\0');
  putText(header, 263, '00');
  // The checksum counts its own field as blanks.
  header.fill(0x20, 148, 156);
  let sum = 0;
  for (const byte of header) sum += byte;
  putText(header, 148, `${octal(sum, 6)}\0 `);
  return header;
}

// Throws the tar-safe refusal for the first bad entry name; nothing is written then.
export function writeTar(files: readonly BundleFile[], root: string, mtime = 0): Uint8Array {
  const entries = files.map((file) => {
    const name = `${root}/${file.path}`;
    if (!tarSafe(name)) throw new Error(tarUnsafeText(name));
    return { name, bytes: encoder.encode(file.content) };
  });
  const total = entries.reduce((size, entry) => size + kBlock + Math.ceil(entry.bytes.length / kBlock) * kBlock, 0) + 2 * kBlock;
  const archive = new Uint8Array(total);
  let at = 0;
  for (const entry of entries) {
    archive.set(tarHeader(entry.name, entry.bytes.length, mtime), at);
    at += kBlock;
    archive.set(entry.bytes, at);
    at += Math.ceil(entry.bytes.length / kBlock) * kBlock;
  }
  return archive;
}
