// The records the recorder's commands answer, as the page reads them.

export type RecordingTargetKind = 'screen' | 'window' | 'browser';
export type RecordingCapability = 'video' | 'microphone' | 'camera' | 'cursor' | 'action_trace' | 'transcript';

export interface RecordingTarget {
  id: string;
  kind: RecordingTargetKind;
  label: string;
  detail: string;
  isAvailable: boolean;
  capabilities: RecordingCapability[];
  limitations: string[];
}

export interface RecordingCaptureWindowBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface RecordingCaptureWindow {
  id: string;
  platformId: string;
  pid: number;
  appName: string;
  title: string;
  bounds: RecordingCaptureWindowBounds;
  isFocused: boolean;
  isMinimized: boolean;
  isRecordable: boolean;
}

export interface RecordingCaptureWindowPreview {
  windowId: string;
  capturedAtMs: number;
  artifactUrl: string;
  artifactPath?: string | null;
  mimeType: string;
  width: number;
  height: number;
  sizeBytes: number;
}

export type PermissionKey = 'screen_recording' | 'microphone' | 'camera' | 'accessibility';
export type PermissionStatus = 'granted' | 'denied' | 'prompt' | 'unknown' | 'unsupported';

export interface RecordingPermissionCheck {
  key: PermissionKey;
  status: PermissionStatus;
  label: string;
  message: string;
  canRequest: boolean;
  requiredFor: RecordingTargetKind[];
}

export interface RecordingPermissionPreflight {
  platform: string;
  checks: RecordingPermissionCheck[];
}

export interface RecordingPrep {
  goal: string;
  successState: string;
  variableInputs: string;
  preferences: string;
  tosAcknowledged: boolean;
}

export interface RecordingCaptureWindowSelection {
  id: string;
  appName: string;
  title: string;
  bounds: RecordingCaptureWindowBounds;
}

export interface RecordingStartRequest {
  targetId: string;
  targetKind: RecordingTargetKind;
  captureWindowId: string | null;
  captureWindow: RecordingCaptureWindowSelection | null;
  prep: RecordingPrep;
  includeMicrophone: boolean;
  includeCamera: boolean;
  executableUpgrade: boolean;
}

export interface RecordingCaptureStats {
  backend?: string;
  frameWidth?: number;
  frameHeight?: number;
  targetFps?: number;
  effectiveFps?: number;
  framesReceived?: number;
  framesEncoded?: number;
  framesSkipped?: number;
  encodeErrorCount?: number;
  durationMs?: number;
  timeToFirstFrameMs?: number;
}

export interface RecordingSessionContext {
  targetId?: string;
  captureWindowId?: string | null;
  captureWindow?: RecordingCaptureWindowSelection | null;
  prep?: Partial<RecordingPrep> | null;
  includeMicrophone?: boolean;
  includeCamera?: boolean;
  executableUpgrade?: boolean;
  traceScopeNote?: string | null;
}

export type RecordingQualityStatus = 'ready' | 'needs_review' | 'retry';

export interface RecordingSession {
  id: string;
  targetKind: string;
  targetLabel: string;
  startedAtMs: number;
  outputDir: string | null;
  maxVideoHeight: number;
  artifactUrl?: string | null;
  mimeType?: string | null;
  sizeBytes?: number | null;
  traceArtifactUrl?: string | null;
  traceEventCount?: number | null;
  traceTruncated?: boolean | null;
  markerCount?: number | null;
  redactedEventCount?: number | null;
  transcriptArtifactUrl?: string | null;
  transcriptSegmentCount?: number | null;
  keyframeArtifactUrl?: string | null;
  keyframeCount?: number | null;
  metadataArtifactUrl?: string | null;
  captureStats?: RecordingCaptureStats | null;
  context?: RecordingSessionContext | null;
  qualityStatus?: RecordingQualityStatus | null;
  qualityChecks?: unknown;
}

export interface LocalRecordingSummary {
  id: string;
  outputDir: string;
  videoUrl?: string | null;
  sizeBytes?: number | null;
  startedAtMs?: number | null;
  targetKind?: string | null;
  targetLabel?: string | null;
  keyframeCount?: number | null;
  captureStats?: RecordingCaptureStats | null;
  hasMetadata?: boolean;
}

export type RecordingMarkerKind = 'varies' | 'ignore' | 'important' | 'confirm';
