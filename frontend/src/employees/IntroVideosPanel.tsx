// The "Intro videos" panel of a published template: the videos the website plays, in order, and
// the one draft: choosing and checking a file, sending it through the backend with progress, the
// vendor's processing, the still and the captions. One activity at a time.
import { useCallback, useEffect, useMemo, useRef, useState, type ChangeEvent } from 'react';
import { apiFetch, type FetchFunction } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { toAssetUrl } from '../bridge/assets';
import { open as openDialog } from '../bridge/dialog';
import { isNativeShell } from '../bridge/native';
import { Button } from '../frame/components/Button';
import {
  captionProblems,
  kMaxCaptionBytes,
  kMaxVideoWidth,
  measureVideo,
  megabytes,
  parseWebVtt,
  progressPercent,
  videoContentType,
  videoFileProblems,
  videoMeasurementProblems,
  wholeSeconds,
  writeWebVtt,
  type CaptionCue,
  type VideoMeasurement,
} from './introVideo';
import {
  clockText,
  createIntroVideoService,
  draftBlocked,
  draftPlacement,
  frameRatio,
  kBrowserObjectUrls,
  limitApplies,
  limitText,
  movedOrder,
  needsReread,
  placementLine,
  publishedVideos,
  readPublishedCaptions,
  releaseDraftMedia,
  type DraftMedia,
  type IntroDraft,
  type IntroVideoRecord,
  type IntroVideoService,
  type ObjectUrls,
  type Placement,
  type PublishedVideo,
} from './introVideos';
import {
  MediaCommandError,
  cancelIntroVideo,
  kNeedsDesktop,
  mediaFileInfo,
  sendIntroVideo,
  type MediaFileInfo,
  type VideoSendRequest,
} from './mediaCommands';
import { EmployeeMediaError, mediaFailureText } from './mediaErrors';
import './introVideos.css';

export const kRereadMs = 3_000;
// A chosen caption file larger than this is refused unread.
const kMaxCaptionFileBytes = 4 * kMaxCaptionBytes;

/** What the panel needs of the desktop; a test passes its own pieces. */
export interface IntroVideoDesktop {
  /** The open dialog for one video file; null when the user cancels. */
  chooseFile: () => Promise<string | null>;
  fileInfo: (path: string) => Promise<MediaFileInfo>;
  send: (request: VideoSendRequest, onProgress: (sentBytes: number, totalBytes: number) => void) => Promise<void>;
  cancel: (uploadId: string) => Promise<void>;
  /** The hidden-player probe through the desktop's local-file address. */
  measure: (path: string) => Promise<VideoMeasurement | null>;
}

export const kDesktopMedia: IntroVideoDesktop = {
  chooseFile: async () => {
    if (!isNativeShell()) throw new MediaCommandError(kNeedsDesktop);
    const path = await openDialog({ multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'webm'] }] });
    return typeof path === 'string' ? path : null;
  },
  fileInfo: mediaFileInfo,
  send: sendIntroVideo,
  cancel: cancelIntroVideo,
  measure: (path) => measureVideo(toAssetUrl(path)),
};

export interface IntroVideosPanelProps {
  organizationId: string;
  slug: string;
  displayName: string;
  /** The vendor's public website as the texts name it. */
  site: string;
  listed: boolean;
  active: boolean;
  /** For the owner-refusal text. */
  organizationName?: string;
  vendor?: { fetch: FetchFunction; apiBase: string };
  desktop?: Partial<IntroVideoDesktop>;
  objectUrls?: ObjectUrls;
}

type Activity = 'choosing' | 'sending' | 'completing' | 'reordering' | 'removing' | 'still' | 'publishing' | 'discarding' | null;

interface Choice {
  file: { path: string; fileName: string; sizeBytes: number };
  placement: Placement;
  contentType: string | undefined;
  measurement: VideoMeasurement | null;
  problems: string[];
}

type Confirming = { kind: 'remove'; videoId: string; number: number } | { kind: 'discard' } | null;

const kVideoRules = [
  'MP4 or MOV (H.264 or HEVC), or WebM (VP9)',
  'Portrait, 9:16 (for example 1080 × 1920) to 2:3 (for example 1080 × 1620)',
  `480–${kMaxVideoWidth} px wide`,
  '5–60 seconds, measured to the nearest second',
  'Up to 250 MB',
  'Sound and captions are optional',
  'Head and shoulders in the top half: the home page lays words over the lower half',
];

const kOrderMismatch = 'intro_video_order_mismatch';

// The page's vendor fetch and base, as every employees screen reaches the vendor.
const kPageVendor = { fetch: ((input, init) => apiFetch(input, init)) as FetchFunction, apiBase: kVendorApiBase };

export function IntroVideosPanel(props: IntroVideosPanelProps) {
  const { organizationId, slug, displayName, site, listed, active } = props;
  const organizationName = props.organizationName ?? 'this organization';
  const vendor = props.vendor ?? kPageVendor;
  const desktop: IntroVideoDesktop = { ...kDesktopMedia, ...props.desktop };
  const urls = props.objectUrls ?? kBrowserObjectUrls;
  const desktopRef = useRef(desktop);
  desktopRef.current = desktop;
  // The host may pass new function objects on every render; the reads must not start again for that.
  const latest = useRef({ fetch: vendor.fetch, urls });
  latest.current = { fetch: vendor.fetch, urls };
  const fetch = useCallback<FetchFunction>((input, init) => latest.current.fetch(input, init), []);
  const stableUrls = useMemo<ObjectUrls>(
    () => ({ create: (blob) => latest.current.urls.create(blob), revoke: (url) => latest.current.urls.revoke(url) }),
    [],
  );

  const service = useMemo(
    () => createIntroVideoService({ fetch, apiBase: vendor.apiBase, organizationId, slug }),
    [fetch, vendor.apiBase, organizationId, slug],
  );

  const [record, setRecord] = useState<IntroVideoRecord | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [activity, setActivity] = useState<Activity>(null);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [progress, setProgress] = useState(0);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const [readsEnded, setReadsEnded] = useState(0);
  const recordSeq = useRef(0);
  const uploadId = useRef<string | null>(null);
  const shownOnce = useRef(false);
  const failure = (caught: unknown) => mediaFailureText(caught, organizationName, 'video');

  const show = useCallback((next: IntroVideoRecord) => {
    recordSeq.current += 1;
    shownOnce.current = true;
    setRecord(next);
  }, []);

  // A read that a newer record overtook is dropped.
  const reload = useCallback(async () => {
    const seq = ++recordSeq.current;
    try {
      const next = await service.read();
      if (seq !== recordSeq.current) return;
      shownOnce.current = true;
      setRecord(next);
      setLoadError(null);
    } catch (caught) {
      if (seq !== recordSeq.current) return;
      const text = mediaFailureText(caught, organizationName, 'video');
      if (shownOnce.current) setError(text);
      else setLoadError(text);
    } finally {
      setReadsEnded((count) => count + 1);
    }
  }, [service, organizationName]);

  useEffect(() => {
    shownOnce.current = false;
    setRecord(null);
    void reload();
  }, [reload]);

  useEffect(() => {
    if (!needsReread(record)) return;
    const timer = setTimeout(() => void reload(), kRereadMs);
    return () => clearTimeout(timer);
  }, [record, readsEnded, reload]);

  const busy = activity !== null;

  async function run(kind: Exclude<Activity, null>, work: () => Promise<IntroVideoRecord>, done: string) {
    setActivity(kind);
    setError(null);
    setNotice(null);
    try {
      show(await work());
      setNotice(done);
      setConfirming(null);
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setActivity(null);
    }
  }

  async function choose(placement: Placement) {
    setActivity('choosing');
    setError(null);
    setNotice(null);
    try {
      const path = await desktopRef.current.chooseFile();
      if (path === null) {
        setChoice(null);
        return;
      }
      const info = await desktopRef.current.fileInfo(path);
      const problems = videoFileProblems(info.fileName, info.sizeBytes);
      let measurement: VideoMeasurement | null = null;
      if (problems.length === 0) {
        measurement = await desktopRef.current.measure(path);
        if (measurement !== null) problems.push(...videoMeasurementProblems(measurement));
      }
      setChoice({
        file: { path, fileName: info.fileName, sizeBytes: info.sizeBytes },
        placement,
        contentType: videoContentType(info.fileName),
        measurement,
        problems,
      });
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setActivity(null);
    }
  }

  async function upload(chosen: Choice) {
    if (chosen.contentType === undefined) return;
    setProgress(0);
    setActivity('sending');
    setError(null);
    setNotice(null);
    try {
      const ticket = await service.startUpload(
        { fileName: chosen.file.fileName, contentType: chosen.contentType, sizeBytes: chosen.file.sizeBytes },
        chosen.placement,
      );
      uploadId.current = ticket.uploadId;
      await desktopRef.current.send(
        {
          uploadId: ticket.uploadId,
          path: chosen.file.path,
          uploadUrl: ticket.uploadUrl,
          method: ticket.method,
          headers: ticket.headers,
          sizeBytes: chosen.file.sizeBytes,
        },
        (sent, total) => setProgress(progressPercent(sent, total)),
      );
      setActivity('completing');
      show(await service.completeUpload(ticket.uploadId));
      setChoice(null);
    } catch (caught) {
      setError(failure(caught));
      await reload();
    } finally {
      uploadId.current = null;
      setActivity(null);
    }
  }

  async function cancelUpload() {
    const id = uploadId.current;
    if (id === null) return;
    try {
      await desktopRef.current.cancel(id);
    } catch (caught) {
      setError(failure(caught));
    }
  }

  async function move(index: number, step: -1 | 1) {
    if (record === null) return;
    const order = movedOrder(record, index, step);
    if (order === null) return;
    setActivity('reordering');
    setError(null);
    setNotice(null);
    try {
      show(await service.reorder(order));
      setNotice(listed ? `Order saved. ${site} shows the new order within about five minutes.` : 'Order saved.');
    } catch (caught) {
      if (caught instanceof EmployeeMediaError && caught.code === kOrderMismatch) {
        await reload();
        setError('The videos changed somewhere else, so Desktop reloaded them. Try again.');
      } else {
        setError(failure(caught));
      }
    } finally {
      setActivity(null);
    }
  }

  if (record === null) {
    return (
      <section className="intro-videos" aria-label="Intro videos">
        <h4>Intro videos</h4>
        {loadError !== null ? <p className="employees-error">{loadError}</p> : <p className="employees-note">Loading the intro videos...</p>}
      </section>
    );
  }

  const videos = publishedVideos(record, vendor.apiBase, slug);
  const atLimit = limitApplies(record);
  const draft = record.draft;
  const blocked = draftBlocked(record);

  return (
    <section className="intro-videos" aria-label="Intro videos">
      <h4>Intro videos</h4>
      <ul className="intro-videos-rules">
        {kVideoRules.map((rule) => (
          <li key={rule}>{rule}</li>
        ))}
      </ul>
      <p className="employees-note">Vorn deletes an unfinished upload after 24 hours and an unpublished draft after 7 days.</p>
      <p className="employees-note">Vorn drafts captions with a TavroWhisper call, paid for by you as the Owner who uploads.</p>
      {error !== null ? (
        <p className="employees-error" role="alert">
          {error}
        </p>
      ) : null}
      {notice !== null ? <p className="employees-notice">{notice}</p> : null}

      <h5>Published videos</h5>
      {videos.length === 0 ? (
        <p className="employees-note">No intro video. {site} shows the full-length picture instead.</p>
      ) : (
        <>
          <p className="employees-note">
            {active
              ? `In the order ${site} uses: video 1 plays first. Up to ${record.maxVideos} videos.`
              : `Tavro took ${displayName} down, so the videos can't be shown.`}
          </p>
          <ol className="intro-videos-list">
            {videos.map((video, index) => (
              <PublishedItem
                key={video.id}
                video={video}
                index={index}
                count={videos.length}
                active={active}
                busy={busy}
                site={site}
                fetch={fetch}
                urls={stableUrls}
                confirming={confirming?.kind === 'remove' && confirming.videoId === video.id}
                removing={activity === 'removing'}
                onReplace={() => void choose({ replace: video.id })}
                onMove={(step) => void move(index, step)}
                onAskRemove={() => setConfirming({ kind: 'remove', videoId: video.id, number: index + 1 })}
                onKeep={() => setConfirming(null)}
                onRemove={() =>
                  void run(
                    'removing',
                    () => service.remove(video.id),
                    listed ? `Video removed. ${site} stops showing it within about five minutes.` : 'Video removed.',
                  )
                }
              />
            ))}
          </ol>
        </>
      )}

      <div className="intro-videos-add">
        <Button onClick={() => void choose('add')} disabled={busy || atLimit}>
          {activity === 'choosing' ? 'Reading...' : 'Add a video'}
        </Button>
        {atLimit ? <p className="employees-note">{limitText(record.maxVideos)}</p> : null}
      </div>

      {choice !== null ? (
        <ChoiceView
          choice={choice}
          record={record}
          busy={busy}
          activity={activity}
          progress={progress}
          onUpload={() => void upload(choice)}
          onCancelUpload={() => void cancelUpload()}
        />
      ) : activity === 'sending' || activity === 'completing' ? (
        <SendingView activity={activity} progress={progress} onCancelUpload={() => void cancelUpload()} />
      ) : null}

      {draft !== null ? (
        <div className="intro-videos-draft">
          <h5>Draft</h5>
          {draft.state !== 'refused' ? <p className="employees-note">{placementLine(record, draftPlacement(draft), 'Publishing')}</p> : null}
          {draft.state === 'uploading' ? (
            <p className="employees-note">An upload was started but not finished. Choose the video again to replace it.</p>
          ) : null}
          {draft.state === 'processing' ? (
            <div className="intro-videos-progress">
              <span>Vorn is checking and preparing the video...</span>
              <progress max={100} value={draft.progressPercent} />
              <span>{draft.progressPercent}%</span>
            </div>
          ) : null}
          {draft.state === 'refused' ? (
            <p className="employees-error">{draft.refusalMessage ?? 'Vorn refused this video. Upload it again.'}</p>
          ) : null}
          {draft.state === 'ready' ? (
            <ReadyDraft
              draft={draft}
              service={service}
              urls={stableUrls}
              busy={busy}
              stillRunning={activity === 'still'}
              onStill={(atMs) => void run('still', () => service.setStill(atMs), `Vorn is preparing the still at ${clockText(atMs)}.`)}
              onSaved={show}
              failureText={failure}
            />
          ) : null}
          <div className="intro-videos-actions">
            {draft.state === 'ready' ? (
              <Button
                variant="primary"
                disabled={busy || blocked || draft.captions.state === 'drafting'}
                onClick={() =>
                  void run(
                    'publishing',
                    () => service.publish(),
                    listed ? `Published. ${site} shows it within about five minutes.` : `Published. ${site} shows it once it lists ${displayName}.`,
                  )
                }
              >
                {activity === 'publishing' ? 'Publishing...' : 'Publish video'}
              </Button>
            ) : null}
            {confirming?.kind === 'discard' ? (
              <span className="intro-videos-confirm" role="group" aria-label="Discard this draft?">
                <span>Discard this draft?</span>
                <Button variant="danger" disabled={busy} onClick={() => void run('discarding', () => service.discard(), 'Draft discarded.')}>
                  {activity === 'discarding' ? 'Discarding...' : 'Discard draft'}
                </Button>
                <Button disabled={busy} onClick={() => setConfirming(null)}>
                  Keep it
                </Button>
              </span>
            ) : (
              <Button disabled={busy} onClick={() => setConfirming({ kind: 'discard' })}>
                Discard draft
              </Button>
            )}
          </div>
        </div>
      ) : null}
    </section>
  );
}

function PublishedItem(props: {
  video: PublishedVideo;
  index: number;
  count: number;
  active: boolean;
  busy: boolean;
  site: string;
  fetch: FetchFunction;
  urls: ObjectUrls;
  confirming: boolean;
  removing: boolean;
  onReplace: () => void;
  onMove: (step: -1 | 1) => void;
  onAskRemove: () => void;
  onKeep: () => void;
  onRemove: () => void;
}) {
  const { video, index, count, busy } = props;
  const title = `Video ${index + 1} of ${count}`;
  return (
    <li className="intro-videos-item" data-video={video.id}>
      <strong>{title}</strong>
      <span>
        {video.width} × {video.height}, {wholeSeconds(video.durationMs)} seconds
      </span>
      {props.active ? (
        <video
          className="intro-videos-player"
          muted
          controls
          preload="metadata"
          poster={video.posterUrl}
          src={video.url}
          style={{ aspectRatio: frameRatio(video.shape, video.width, video.height) }}
          aria-label={`Live intro video, ${title.toLowerCase()}`}
        >
          {video.hasCaptions ? <CaptionsTrack url={video.captionsUrl} fetch={props.fetch} urls={props.urls} /> : null}
        </video>
      ) : null}
      <div className="intro-videos-actions">
        <Button disabled={busy} onClick={props.onReplace}>
          Replace
        </Button>
        {count >= 2 ? (
          <>
            <Button disabled={busy || index === 0} onClick={() => props.onMove(-1)}>
              Move earlier
            </Button>
            <Button disabled={busy || index === count - 1} onClick={() => props.onMove(1)}>
              Move later
            </Button>
          </>
        ) : null}
        {props.confirming ? (
          <span className="intro-videos-confirm" role="group" aria-label={`Remove video ${index + 1} from ${props.site}?`}>
            <span>
              Remove video {index + 1} from {props.site}?
            </span>
            <Button variant="danger" disabled={busy} onClick={props.onRemove}>
              {props.removing ? 'Removing...' : 'Remove video'}
            </Button>
            <Button disabled={busy} onClick={props.onKeep}>
              Keep it
            </Button>
          </span>
        ) : (
          <Button disabled={busy} onClick={props.onAskRemove}>
            Remove
          </Button>
        )}
      </div>
    </li>
  );
}

// A published video's English captions, read once as a local text/vtt address.
function CaptionsTrack({ url, fetch, urls }: { url: string; fetch: FetchFunction; urls: ObjectUrls }) {
  const [local, setLocal] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    let made: string | null = null;
    const controller = new AbortController();
    void readPublishedCaptions(fetch, url, urls, controller.signal).then((address) => {
      if (address === null) return;
      if (!alive) {
        urls.revoke(address);
        return;
      }
      made = address;
      setLocal(address);
    });
    return () => {
      alive = false;
      controller.abort();
      if (made !== null) urls.revoke(made);
    };
  }, [url, fetch, urls]);
  return local === null ? null : <track kind="captions" srcLang="en" label="English" src={local} default />;
}

function ChoiceView(props: {
  choice: Choice;
  record: IntroVideoRecord;
  busy: boolean;
  activity: Activity;
  progress: number;
  onUpload: () => void;
  onCancelUpload: () => void;
}) {
  const { choice, record } = props;
  const measured = choice.measurement;
  const clean = choice.problems.length === 0;
  return (
    <div className="intro-videos-choice">
      <p>
        {choice.file.fileName}, {megabytes(choice.file.sizeBytes)} MB
        {measured !== null ? `, ${measured.width} × ${measured.height}, ${wholeSeconds(measured.durationMs)} seconds` : ''}
      </p>
      {clean && measured === null ? (
        <p className="employees-note">Desktop could not read this video's size and length. Vorn checks them after the upload.</p>
      ) : null}
      {choice.problems.length > 0 ? (
        <ul className="intro-videos-problems">
          {choice.problems.map((problem) => (
            <li key={problem} className="employees-error">
              {problem}
            </li>
          ))}
        </ul>
      ) : (
        <p className="employees-note">{placementLine(record, choice.placement, 'Uploading')}</p>
      )}
      {record.draft !== null ? <p className="employees-note">An Employee has one draft at a time. Uploading replaces the current draft.</p> : null}
      {props.activity === 'sending' || props.activity === 'completing' ? (
        <SendingView activity={props.activity} progress={props.progress} onCancelUpload={props.onCancelUpload} />
      ) : choice.contentType !== undefined && clean ? (
        <Button variant="primary" disabled={props.busy} onClick={props.onUpload}>
          Upload video
        </Button>
      ) : null}
    </div>
  );
}

function SendingView({ activity, progress, onCancelUpload }: { activity: Activity; progress: number; onCancelUpload: () => void }) {
  if (activity === 'completing') return <p className="employees-note">Sent. Asking Vorn to check it...</p>;
  return (
    <div className="intro-videos-progress">
      <span>Sending the video...</span>
      <progress max={100} value={progress} aria-label="Sending the video" />
      <span>{progress}%</span>
      <Button onClick={onCancelUpload}>Cancel upload</Button>
    </div>
  );
}

function ReadyDraft(props: {
  draft: IntroDraft;
  service: IntroVideoService;
  urls: ObjectUrls;
  busy: boolean;
  stillRunning: boolean;
  onStill: (atMs: number) => void;
  onSaved: (record: IntroVideoRecord) => void;
  failureText: (error: unknown) => string;
}) {
  const { draft, service, urls } = props;
  const [media, setMedia] = useState<DraftMedia | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [mediaError, setMediaError] = useState<string | null>(null);
  const player = useRef<HTMLVideoElement | null>(null);
  const mediaSeq = useRef(0);
  const shown = useRef<DraftMedia | null>(null);
  const key = `${draft.uploadId}\u0000${draft.posterAtMs}\u0000${draft.captions.state}\u0000${draft.captions.text ?? ''}`;
  const failureText = useRef(props.failureText);
  failureText.current = props.failureText;

  useEffect(() => {
    const seq = ++mediaSeq.current;
    service.readDraftMedia(urls).then(
      (next) => {
        // An older read that ends late is dropped with its addresses.
        if (seq !== mediaSeq.current) {
          releaseDraftMedia(next, urls);
          return;
        }
        releaseDraftMedia(shown.current, urls);
        shown.current = next;
        setMedia(next);
        setMediaError(null);
        setLoaded(true);
      },
      (caught: unknown) => {
        if (seq !== mediaSeq.current) return;
        setMediaError(failureText.current(caught));
        setLoaded(true);
      },
    );
  }, [key, service, urls]);

  useEffect(
    () => () => {
      mediaSeq.current += 1;
      releaseDraftMedia(shown.current, urls);
      shown.current = null;
    },
    [urls],
  );

  const stillAt = `Still at ${clockText(draft.posterAtMs)}${draft.posterAtMs === 0 ? ' (first frame)' : ''}`;
  return (
    <div className="intro-videos-ready">
      {!loaded ? <p className="employees-note">Loading the draft...</p> : null}
      {mediaError !== null ? <p className="employees-error">{mediaError}</p> : null}
      {media !== null ? (
        <video
          ref={player}
          className="intro-videos-player"
          muted
          controls
          src={media.videoUrl}
          poster={media.posterUrl ?? undefined}
          style={{ aspectRatio: frameRatio(null, draft.width, draft.height) }}
          aria-label="Draft intro video"
        >
          {media.captionsUrl !== null ? <track kind="captions" srcLang="en" label="English" src={media.captionsUrl} default /> : null}
        </video>
      ) : null}
      <p className="employees-note">{stillAt}</p>
      <Button
        disabled={props.busy || media === null}
        onClick={() => props.onStill(Math.max(0, Math.round((player.current?.currentTime ?? 0) * 1000)))}
      >
        Use the paused frame as the still
      </Button>
      <CaptionsEditor draft={draft} service={service} busy={props.busy} onSaved={props.onSaved} failureText={props.failureText} />
    </div>
  );
}

function CaptionsEditor(props: {
  draft: IntroDraft;
  service: IntroVideoService;
  busy: boolean;
  onSaved: (record: IntroVideoRecord) => void;
  failureText: (error: unknown) => string;
}) {
  const { captions } = props.draft;
  const parsed = useMemo(() => (captions.text === null ? null : parseWebVtt(captions.text)), [captions.text]);
  const [cues, setCues] = useState<CaptionCue[]>(parsed ?? []);
  const [changed, setChanged] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);

  // New captions from the vendor replace the edits.
  useEffect(() => {
    setCues(parsed ?? []);
    setChanged(false);
  }, [parsed]);

  async function save(vtt: string) {
    setSaved(false);
    const found = captionProblems(vtt);
    setProblems(found);
    if (found.length > 0) return;
    setSaving(true);
    try {
      props.onSaved(await props.service.saveCaptions(vtt));
      setSaved(true);
      setChanged(false);
    } catch (caught) {
      setProblems([props.failureText(caught)]);
    } finally {
      setSaving(false);
    }
  }

  async function useFile(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (file === undefined) return;
    if (file.size > kMaxCaptionFileBytes) {
      setSaved(false);
      setProblems(['Captions can be at most 100 KB.']);
      return;
    }
    let text: string;
    try {
      text = await file.text();
    } catch (caught) {
      setProblems([props.failureText(caught)]);
      return;
    }
    await save(text);
  }

  const hasCues = parsed !== null && parsed.length > 0;
  return (
    <div className="intro-videos-captions">
      <h6>Captions (optional)</h6>
      {captions.state === 'drafting' ? <p className="employees-note">Vorn is drafting captions from the sound track...</p> : null}
      {captions.state === 'failed' ? (
        <p className="employees-note">
          {`Vorn could not draft captions${captions.failure !== null ? `: ${captions.failure}` : '.'} Captions are optional. Publish without them, or choose a WebVTT file.`}
        </p>
      ) : null}
      {hasCues ? (
        <>
          <p className="employees-note">
            Speech-to-text gets names wrong: it once wrote &quot;Tavro&quot; as &quot;travel&quot;. Check every line, especially brand and product
            names.
          </p>
          {cues.map((cue, index) => (
            <label key={`${index}:${cue.timing}`} className="intro-videos-cue">
              <span>{cue.timing}</span>
              <textarea
                rows={Math.max(1, cue.text.split('\n').length)}
                value={cue.text}
                onChange={(event) => {
                  const text = event.target.value;
                  setCues((all) => all.map((item, at) => (at === index ? { ...item, text } : item)));
                  setChanged(true);
                  setSaved(false);
                }}
              />
            </label>
          ))}
          <Button disabled={!changed || saving || props.busy} onClick={() => void save(writeWebVtt(cues))}>
            {saving ? 'Saving...' : 'Save captions'}
          </Button>
        </>
      ) : null}
      <label className="intro-videos-file">
        <span>Use a WebVTT file</span>
        <input type="file" accept=".vtt,text/vtt" disabled={saving || props.busy} onChange={(event) => void useFile(event)} />
      </label>
      {problems.length > 0 ? (
        <ul className="intro-videos-problems">
          {problems.map((problem) => (
            <li key={problem} className="employees-error">
              {problem}
            </li>
          ))}
        </ul>
      ) : null}
      {saved ? <p className="employees-notice">Captions saved.</p> : null}
    </div>
  );
}

export default IntroVideosPanel;
