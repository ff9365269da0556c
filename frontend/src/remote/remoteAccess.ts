// What the "Remote access" section shows and loads, apart from its screen: the status line, who
// manages remote access, the folders a phone may be offered, and one error report per bridge
// failure. The screen itself is not built yet.

export interface BridgeStatus {
  state: 'stopped' | 'starting' | 'running' | 'degraded' | 'error' | string;
  detail?: string | null;
  // How many phones the running bridge holds keys for; absent while unknown.
  pairedDevices?: number | null;
}

export const kStatusEvent = 'dadod-bridge://status';
// Offered again after each use of a code (and after a cancel): the code on screen is spent.
export const kPairingEvent = 'dadod-bridge://pairing';
export const kFoldersUnavailable = 'Could not load available project folders.';
// The bridge's reason while no relay address is stored.
export const kNoRelayAddress = 'no relay address set';
// The refusals of `dadod_bridge_set_relay_url`, shown as they are; any other failure gets the generic text.
export const kRelayRefusals = [
  'The relay address must start with https://.',
  'The relay address must not contain a user name or password.',
  'The relay address is not a valid web address.',
  'Remote access is managed by another profile.',
];
export const kRelayNotSaved = 'Could not save the relay address.';

export function relayError(failure: unknown): string {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return kRelayRefusals.includes(text) ? text : kRelayNotSaved;
}

export function statusText(status: BridgeStatus): string {
  const detail = status.detail ?? null;
  if (detail !== null && detail.startsWith('restart attempt')) return `Offline — retrying (${detail.replace('restart attempt ', '')})`;
  switch (status.state) {
    case 'starting':
      return 'Connecting…';
    case 'running':
      return 'Connected';
    case 'degraded':
      return detail === kNoRelayAddress ? 'Offline — no relay address set' : 'Offline — reconnecting';
    case 'error':
      return `Error: ${detail ?? 'bridge unavailable'}`;
    default:
      return 'Off';
  }
}

export const isConnected = (status: BridgeStatus) => status.state === 'running' || status.state === 'degraded';

// A phone is paired when the bridge says so; a bridge that gives no count is taken as paired
// while it runs.
export function alreadyPaired(status: BridgeStatus): boolean {
  if (!isConnected(status)) return false;
  const count = status.pairedDevices;
  return typeof count === 'number' && Number.isFinite(count) ? count > 0 : true;
}

export const kPairedHint = 'This device is already paired. Reset the pairing first to pair a different phone.';
export const kPairHint = 'Scan a one-time pairing code in the Dadod mobile app';
export const kRelayUnreachable = 'The phone relay could not be reached. Check your connection, then try again.';
export const kRelayAddressMissing = 'No relay address is set. Enter the relay address above and save it, then try again.';
export const kPairingFailed = 'Could not create a pairing code. Try again.';

// Why a pairing code could not be made, read from the bridge's status after the attempt.
export function pairingFailure(status: BridgeStatus): string {
  if (status.detail === kNoRelayAddress) return kRelayAddressMissing;
  if (status.state === 'degraded') return kRelayUnreachable;
  return kPairingFailed;
}

// Another profile than the active one (or none active) owns the bridge.
export function managedElsewhere(owner: string | null, active: string | null): boolean {
  return owner !== null && owner !== active;
}

export function ownerName(owner: string, profiles: ReadonlyArray<{ id: string; displayName?: string | null }>): string {
  const name = profiles.find((profile) => profile.id === owner)?.displayName;
  return name ? name : 'another profile';
}

export function managedElsewhereNotice(name: string): string {
  return `Remote access on this computer is managed by the profile "${name}". Switch to that profile to change pairing or shared folders.`;
}

export interface FolderSources {
  agentConversations: () => Promise<Array<{ project_root?: string | null; agent_cwd?: string | null }>>;
  terminalDescriptors: () => Promise<Array<{ cwd?: string | null }>>;
  externalRoots: () => Promise<string[]>;
  advertisedRoots: () => Promise<string[] | null>;
  isDirectory: (path: string) => Promise<boolean>;
}

export interface FolderLists {
  available: string[];
  selected: string[];
}

// The folders to offer (existing directories, first seen first) and the advertised ones among
// them; a failed source fails the whole load.
export async function loadFolders(sources: FolderSources): Promise<FolderLists> {
  const [conversations, terminals, external, advertised] = await Promise.all([
    sources.agentConversations(),
    sources.terminalDescriptors(),
    sources.externalRoots(),
    sources.advertisedRoots(),
  ]);
  const candidates: string[] = [];
  const take = (value: string | null | undefined) => {
    if (value && !candidates.includes(value)) candidates.push(value);
  };
  for (const conversation of conversations) take(conversation.project_root ?? conversation.agent_cwd);
  for (const terminal of terminals) take(terminal.cwd);
  for (const root of external) take(root);
  const directories = await Promise.all(candidates.map((path) => sources.isDirectory(path).catch(() => false)));
  const available = candidates.filter((_, index) => directories[index]);
  const selected = advertised === null ? [] : advertised.filter((root) => available.includes(root));
  return { available, selected };
}

// The new selection after a folder's box changed; only shown folders are kept, so a saved root
// that is no longer offered drops out at the next change.
export function toggledFolders(previous: string[], folder: string, ticked: boolean): string[] {
  return ticked ? [...previous, folder] : previous.filter((entry) => entry !== folder);
}

// One automatic report per status event in the state "error".
export function reportBridgeError(status: BridgeStatus, report: (kind: string, message: string) => void): void {
  if (status.state !== 'error') return;
  report('DadodBridgeError', status.detail || 'Dadod bridge stopped unexpectedly');
}
