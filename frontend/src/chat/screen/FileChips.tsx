// The files a message carries, one chip each. An employee's file (the message's request names the
// employee and the file has the vendor's id) can be saved: the save dialog first, then a fresh link.
import { useState } from 'react';
import type { ChatMessage, MessageFile } from '../../conversations/messages';

export type FileDownloadOutcome = { kind: 'saved'; path: string } | { kind: 'cancelled' } | { kind: 'error'; message: string };
export type EmployeeFileDownload = (employeeId: string, file: { fileId: string; name: string }) => Promise<FileDownloadOutcome>;

export function FileChips({ message, download }: { message: ChatMessage; download: EmployeeFileDownload | undefined }) {
  const files = message.files ?? [];
  if (files.length === 0) return null;
  const employeeId = message.request?.employeeId;
  return (
    <ul className="message-files" aria-label="Attached files">
      {files.map((file, index) => (
        <li key={`${file.fileId ?? ''}-${index}`} className="message-file-chip">
          <span className="message-file-name">{file.name}</span>
          {employeeId !== undefined && employeeId !== '' && file.fileId !== undefined && file.fileId !== '' && download !== undefined ? (
            <ChipDownload employeeId={employeeId} file={file as MessageFile & { fileId: string }} download={download} />
          ) : null}
        </li>
      ))}
    </ul>
  );
}

function ChipDownload({ employeeId, file, download }: { employeeId: string; file: MessageFile & { fileId: string }; download: EmployeeFileDownload }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <>
      <button
        type="button"
        aria-label={`Download ${file.name}`}
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          setFailure(null);
          const outcome = await download(employeeId, { fileId: file.fileId, name: file.name }).catch(
            (): FileDownloadOutcome => ({ kind: 'error', message: "I couldn't download this file. Please try again." }),
          );
          setBusy(false);
          if (outcome.kind === 'error') setFailure(outcome.message);
        }}
      >
        {busy ? 'Downloading…' : 'Download'}
      </button>
      {failure !== null ? (
        <span role="alert" className="message-file-error">
          {failure}
        </span>
      ) : null}
    </>
  );
}
