// Small rules of the credential and connector screens: a publisher credential's name and the Slack
// channel policy (its validity and its editing).

// ACME_DATA_CREDENTIAL for "acme-data", then _2, _3… while taken; a leading digit gets "PUBLISHER_".
export function publisherCredentialName(slug: string, taken: Iterable<string>): string {
  let stem = slug
    .toUpperCase()
    .replace(/[^A-Z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  if (stem === '') stem = 'PUBLISHER';
  else if (/^[0-9]/.test(stem)) stem = `PUBLISHER_${stem}`;
  const name = `${stem.slice(0, 80)}_CREDENTIAL`;
  const used = new Set(taken);
  if (!used.has(name)) return name;
  for (let n = 2; n <= 999; n += 1) if (!used.has(`${name}_${n}`)) return `${name}_${n}`;
  throw new Error('Could not choose a unique publisher credential name.');
}

export interface SlackChannelPolicy {
  platform: 'slack';
  mode: 'allowlist' | 'unrestricted';
  allowed_conversation_ids: string[];
  default_conversation_id?: string;
  allowed_team_ids: string[];
  ingress_mode: 'outbound_only' | 'socket_mode';
}

export function slackPolicyValid(policy: SlackChannelPolicy): boolean {
  const channels = policy.allowed_conversation_ids;
  const modeValid =
    policy.mode === 'unrestricted'
      ? channels.length === 0
      : policy.mode === 'allowlist' && channels.length > 0 && (policy.default_conversation_id === undefined || channels.includes(policy.default_conversation_id));
  if (!modeValid) return false;
  return policy.ingress_mode !== 'socket_mode' || policy.allowed_team_ids.length > 0;
}

// One per line or comma-separated, trimmed, without empty entries or repeats.
export function idList(text: string): string[] {
  return [...new Set(text.split(/[\n,]/).map((entry) => entry.trim()).filter((entry) => entry !== ''))];
}

export const slackPolicyFor = (mode: SlackChannelPolicy['mode']): SlackChannelPolicy => ({
  platform: 'slack',
  mode,
  allowed_conversation_ids: [],
  allowed_team_ids: [],
  ingress_mode: 'outbound_only',
});

export function withChannels(policy: SlackChannelPolicy, text: string): SlackChannelPolicy {
  const channels = idList(text);
  const next: SlackChannelPolicy = { ...policy, allowed_conversation_ids: channels };
  // A default no longer in the list goes with it.
  if (next.default_conversation_id !== undefined && !channels.includes(next.default_conversation_id)) delete next.default_conversation_id;
  return next;
}

export function withIngress(policy: SlackChannelPolicy, ingress: SlackChannelPolicy['ingress_mode']): SlackChannelPolicy {
  return { ...policy, ingress_mode: ingress, allowed_team_ids: ingress === 'outbound_only' ? [] : policy.allowed_team_ids };
}
