// The text redaction of support reports, the same table as the backend's (src/reports/redaction.cpp);
// tests/fixtures/redaction_cases.json lists its rows and holds both to them. JavaScript's \s is the Unicode
// white space the backend spells out.
export const redactionRows: ReadonlyArray<readonly [name: string, pattern: RegExp, replacement: string]> = [
  ['unix_home', /(\/Users|\/home)\/[^/\s)]+/g, '$HOME'],
  ['windows_home', /[A-Z]:\\Users\\[^\\\s)]+/gi, '$HOME'],
  ['bearer', /Bearer\s+[A-Za-z0-9._-]+/gi, 'Bearer [REDACTED]'],
  ['vendor_key', /tavro_[A-Za-z0-9_-]{8,}/g, '[REDACTED_TAVRO_KEY]'],
  ['stripe_secret', /sk_(?:live|test)_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  ['stripe_publishable', /pk_(?:live|test)_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  ['stripe_webhook', /whsec_[A-Za-z0-9]+/g, '[REDACTED_KEY]'],
  ['github_token', /gh[pousr]_[A-Za-z0-9]{20,}/g, '[REDACTED_GITHUB_TOKEN]'],
  ['aws_access_key', /AKIA[A-Z0-9]{16}/g, '[REDACTED_AWS_KEY]'],
  ['google_key', /AIza[A-Za-z0-9_-]{20,}/g, '[REDACTED_GOOGLE_KEY]'],
  ['slack_token', /xox[abprs]-[A-Za-z0-9-]{8,}/g, '[REDACTED_SLACK_TOKEN]'],
  ['wallet', /0x[a-fA-F0-9]{40,}/g, '[REDACTED_WALLET]'],
  ['jwt', /eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, '[REDACTED_JWT]'],
  // The secret scanner's shapes, before the e-mail row so a URL's password goes before its "@host".
  [
    'private_key_block',
    /-----BEGIN[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:[\s\S]*?-----END[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=\\:\-\t\n\r ]*)/g,
    '[REDACTED_PRIVATE_KEY]',
  ],
  // The user-info ends at the last "@" before the path or query; "#" is more often a password's.
  ['url_password', /:\/\/[^/?:"'<>`\s]*:[^/?"'<>`\s]*@/g, '://[REDACTED_CREDENTIALS]@'],
  [
    'basic_authorization',
    /Authorization["']?[\t ]*[:=][\t ]*["']?Basic[\t ]+[A-Za-z0-9+/=._~-]+/gi,
    'Authorization: Basic [REDACTED]',
  ],
  [
    'aws_secret_assignment',
    /AWS_SECRET_ACCESS_KEY[\t ]*[=:][\t ]*["']?[A-Za-z0-9/+]{40}/g,
    'AWS_SECRET_ACCESS_KEY=[REDACTED]',
  ],
  ['npm_auth_token', /_authToken[\t ]*=[\t ]*["']?[A-Za-z0-9._~+/=-]+/g, '_authToken=[REDACTED]'],
  ['aws_session_key', /ASIA[A-Z0-9]{16}/g, '[REDACTED_AWS_KEY]'],
  ['anthropic_key', /sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_-]{80,}/g, '[REDACTED_API_KEY]'],
  ['openai_project_key', /sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,}/g, '[REDACTED_API_KEY]'],
  ['openai_key', /sk-[A-Za-z0-9]{32,}/g, '[REDACTED_API_KEY]'],
  ['github_fine_grained_token', /github_pat_[A-Za-z0-9_]{82}/g, '[REDACTED_GITHUB_TOKEN]'],
  ['gitlab_token', /glpat-[A-Za-z0-9_-]{20,}/g, '[REDACTED_API_KEY]'],
  ['grafana_token', /glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}/g, '[REDACTED_API_KEY]'],
  ['npm_token', /npm_[A-Za-z0-9]{36}/g, '[REDACTED_API_KEY]'],
  ['huggingface_token', /hf_[A-Za-z]{34}/g, '[REDACTED_API_KEY]'],
  ['groq_key', /gsk_[A-Za-z0-9]{52}/g, '[REDACTED_API_KEY]'],
  ['vault_token', /hvs\.[A-Za-z0-9_-]{90,}/g, '[REDACTED_API_KEY]'],
  ['docker_token', /dckr_pat_[A-Za-z0-9_-]{27}/g, '[REDACTED_API_KEY]'],
  ['shopify_token', /shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}/g, '[REDACTED_API_KEY]'],
  ['sendgrid_key', /SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}/g, '[REDACTED_API_KEY]'],
  ['figma_token', /figd_[A-Za-z0-9_-]{40}/g, '[REDACTED_API_KEY]'],
  ['linear_key', /lin_api_[A-Za-z0-9]{40}/g, '[REDACTED_API_KEY]'],
  ['notion_token', /ntn_[0-9]{11}[A-Za-z0-9]{35}/g, '[REDACTED_API_KEY]'],
  ['vercel_token', /vcp_[A-Za-z0-9]{24,}/g, '[REDACTED_API_KEY]'],
  ['databricks_token', /dapi[a-f0-9]{32}/g, '[REDACTED_API_KEY]'],
  ['onepassword_token', /ops_eyJ[A-Za-z0-9+/]{250,}={0,3}/g, '[REDACTED_API_KEY]'],
  ['slack_app_token', /xapp-[0-9]-[A-Z0-9]+-[0-9]+-[a-z0-9]+/g, '[REDACTED_SLACK_TOKEN]'],
  ['telegram_bot_token', /[0-9]{8,10}:AA[A-Za-z0-9_-]{33}/g, '[REDACTED_BOT_TOKEN]'],
  ['slack_webhook', /hooks\.slack\.com\/(?:services|workflows|triggers)\/[A-Za-z0-9+/_-]{20,}/g, '[REDACTED_WEBHOOK]'],
  ['discord_webhook', /discord(?:app)?\.com\/api\/webhooks\/[0-9]+\/[A-Za-z0-9_-]+/g, '[REDACTED_WEBHOOK]'],
  ['email', /[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}/g, '[REDACTED_EMAIL]'],
  ['uuid', /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, '[REDACTED_UUID]'],
];

export function redactString(text: string): string {
  let out = text;
  // A function replacement, so "$HOME" is not read as a substitution pattern.
  for (const [, pattern, replacement] of redactionRows) out = out.replace(pattern, () => replacement);
  return out;
}
