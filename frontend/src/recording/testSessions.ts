// Sessions as the recorder answers them, for the recording tests.
import type { RecordingSession } from './types';

export function session(overrides: Partial<RecordingSession> = {}): RecordingSession {
  return {
    id: 'rec-1',
    targetKind: 'screen',
    targetLabel: 'Full screen',
    startedAtMs: 1_700_000_000_000,
    outputDir: '/data/recordings/rec-1',
    maxVideoHeight: 720,
    mimeType: 'video/x-msvideo',
    sizeBytes: 1536,
    traceEventCount: 12,
    markerCount: 2,
    keyframeCount: 3,
    qualityStatus: 'ready',
    context: {
      targetId: 'screen',
      prep: { goal: 'Submit a receipt', successState: 'Expense shows submitted', variableInputs: '', preferences: '', tosAcknowledged: true },
      includeMicrophone: false,
    },
    ...overrides,
  };
}
