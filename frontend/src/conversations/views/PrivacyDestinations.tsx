// The privacy panel's table of where a conversation's content can go, each row's state read live
// from the conversation's record and the application settings.
export type DestinationState = 'active' | 'off' | 'degraded';

export interface DestinationInputs {
  privileged: boolean;
  excludeMemory: boolean;
  excludeHistorySync: boolean;
  provider: string | null;
  providerName: string | null;
  model: string | null;
  memoryEnabled: boolean;
  sourceRetentionEnabled: boolean;
  semanticIndexingEnabled: boolean;
  telemetryEnabled: boolean;
  // The cloud memory client answers for itself once it is built; until then memory is healthy.
  memoryDegraded: boolean;
}

export interface DestinationRow {
  destination: string;
  state: DestinationState;
  detail: string;
  control: string;
}

const kExcluded = 'Excluded for this conversation';
const kMemoryDegraded = 'Memory service is unavailable — recall is paused; recheck in Settings → Memory';

export function destinationRows(inputs: DestinationInputs): DestinationRow[] {
  const memoryExcluded = inputs.privileged || inputs.excludeMemory;
  const syncExcluded = inputs.privileged || inputs.excludeHistorySync;
  const memory: DestinationRow = memoryExcluded
    ? { destination: 'Memory capture', state: 'off', detail: kExcluded, control: 'Settings → Memory' }
    : !inputs.memoryEnabled
      ? { destination: 'Memory capture', state: 'off', detail: 'Memory capture is disabled', control: 'Settings → Memory' }
      : inputs.memoryDegraded
        ? { destination: 'Memory capture', state: 'degraded', detail: kMemoryDegraded, control: 'Settings → Memory' }
        : { destination: 'Memory capture', state: 'active', detail: 'Structured memories may be created from completed turns', control: 'Settings → Memory' };
  const verbatim: Omit<DestinationRow, 'destination' | 'control'> = memoryExcluded
    ? { state: 'off', detail: kExcluded }
    : !inputs.memoryEnabled
      ? { state: 'off', detail: 'Memory capture is disabled' }
      : inputs.sourceRetentionEnabled
        ? { state: 'active', detail: 'Completed turns may be retained as verbatim sources by cloud memory' }
        : { state: 'off', detail: 'Off by default; derived memories may still be created' };
  const search: Omit<DestinationRow, 'destination' | 'control'> =
    inputs.provider === 'tavro-private' || inputs.privileged
      ? { state: 'off', detail: 'Not sent; this conversation stays out of the search index' }
      : inputs.semanticIndexingEnabled
        ? { state: 'active', detail: 'Message text and search queries go to OpenAI for embeddings, charged per request' }
        : { state: 'off', detail: 'Off; nothing is sent' };
  return [
    {
      destination: 'Privacy Mode',
      state: inputs.privileged ? 'active' : 'off',
      detail: inputs.privileged
        ? 'Memory, history sync, cloud Notes export, and non-local providers are blocked'
        : 'Off — turn on to keep this conversation private',
      control: 'Conversation controls',
    },
    {
      destination: 'Inference provider',
      state: 'active',
      detail: `${inputs.providerName || 'selected provider'} · ${inputs.model || 'selected model'}`,
      control: 'Chosen per conversation',
    },
    memory,
    { destination: 'Verbatim transcript archival', ...verbatim, control: 'Settings → Memory' },
    {
      destination: 'History sync',
      state: syncExcluded ? 'off' : 'active',
      detail: syncExcluded ? kExcluded : 'Remote history copy, including unsent drafts, every 15 seconds',
      control: 'Settings → Sync',
    },
    { destination: 'Semantic search', ...search, control: 'Settings → Search & Indexing' },
    {
      destination: 'Automatic error reports',
      state: inputs.telemetryEnabled ? 'active' : 'off',
      detail: inputs.telemetryEnabled ? 'Scrubbed failure reports go to Tavro support only when something breaks' : 'Off; nothing is sent',
      control: 'Settings → General',
    },
    {
      destination: 'Organization cloud runs',
      state: 'off',
      detail: 'Only when an organization workflow is explicitly launched',
      control: 'Requires an explicit action',
    },
    { destination: 'MCP tool arguments', state: 'off', detail: 'Only when a tool is explicitly invoked during this turn', control: 'Requires an explicit action' },
  ];
}

export function PrivacyDestinations({ rows }: { rows: readonly DestinationRow[] }) {
  return (
    <table className="privacy-destinations">
      <tbody>
        {rows.map((row) => (
          <tr key={row.destination} data-destination={row.destination} data-state={row.state}>
            <th scope="row">{row.destination}</th>
            <td className={`privacy-state privacy-state-${row.state}`}>{row.state}</td>
            <td>{row.detail}</td>
            <td className="privacy-control">{row.control}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
