import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/invoke';
import { useServices } from './useServices';
import { Dialog } from '../frame/components/Dialog';

export interface BuildInfo {
  app_version: string;
  release_tag: string;
  commit: string;
  build_date: string;
  build_type: string;
  shell_version: string;
  webview: string;
  toolchain_version: string;
  os: string;
}

const kRows: [label: string, field: keyof BuildInfo][] = [
  ['Version', 'app_version'],
  ['Release', 'release_tag'],
  ['Commit', 'commit'],
  ['Date', 'build_date'],
  ['Build Type', 'build_type'],
  ['Desktop Shell', 'shell_version'],
  ['WebView', 'webview'],
  ['Compiler', 'toolchain_version'],
  ['OS', 'os'],
];

export function aboutRows(info: Partial<BuildInfo> | null): [string, string][] {
  if (info === null) return [];
  return kRows.map(([label, field]) => [label, String(info[field] ?? '')]);
}

export function aboutCopyText(info: Partial<BuildInfo>): string {
  return aboutRows(info)
    .map(([label, value]) => `${label}: ${value}`)
    .join('\n');
}

// The clipboard API can refuse (no permission, no focus); the copy command still works then.
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    const focused = document.activeElement as HTMLElement | null;
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
    focused?.focus();
  }
}

const kCopiedMs = 2000;

export function AboutDialog() {
  const { areas } = useServices();
  const [open, setOpen] = useState(false);
  const [info, setInfo] = useState<BuildInfo | null>(null);
  const [copied, setCopied] = useState(false);
  const [checking, setChecking] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const okButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    // A view removed before its subscription resolved still ends it.
    const subscription = listen('open-about', () => setOpen(true));
    return () => {
      void subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    okButton.current?.focus();
    let current = true;
    invoke<BuildInfo>('get_build_info')
      .then((reply) => current && setInfo(reply))
      .catch((error: unknown) => {
        console.error('[AboutDialog] Failed to get build info:', error);
        if (current) setInfo(null);
      });
    return () => {
      current = false;
    };
  }, [open]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), kCopiedMs);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!open) return null;
  const close = () => setOpen(false);
  const updates = areas.updates;
  const available = updates?.availableVersion() ?? null;
  const rows = aboutRows(info);

  return (
    <Dialog title="Tavro" onClose={close} initialFocus={okButton} className="modal about">
      <dl className="about-rows">
        {rows.map(([label, value]) => (
          <div key={label} className="about-row">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div className="modal-actions">
        <button
          type="button"
          className="button"
          disabled={info === null}
          onClick={() => {
            if (info === null) return;
            void copyText(aboutCopyText(info)).then(() => setCopied(true));
          }}
        >
          {copied ? 'Copied!' : 'Copy'}
        </button>
        {updates && available !== null ? (
          <button
            type="button"
            className="button"
            onClick={() => {
              close();
              updates.install();
            }}
          >
            Install Update {available}
          </button>
        ) : updates?.supported() ? (
          <button
            type="button"
            className="button"
            disabled={checking}
            onClick={() => {
              setChecking(true);
              void updates
                .check()
                .then((result) => setUpToDate(result === 'up-to-date'))
                .finally(() => setChecking(false));
            }}
          >
            {checking ? 'Checking...' : 'Check for Updates'}
          </button>
        ) : null}
        <button type="button" className="button button-primary" ref={okButton} onClick={close}>
          OK
        </button>
      </div>
      {upToDate ? (
        <Dialog title="All Up to Date!" onClose={() => setUpToDate(false)}>
          <p>You&apos;re running the latest version of Tavro.</p>
          <div className="modal-actions">
            <button type="button" className="button button-primary" autoFocus onClick={() => setUpToDate(false)}>
              OK
            </button>
          </div>
        </Dialog>
      ) : null}
    </Dialog>
  );
}
