// Where an employee's file downloads get their link and their effects: the deployment's download
// link from the vendor, and the shell's save dialog, network client and file write, loaded with
// the first download. Used by the run detail's artifacts and the chat's file chips.
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { downloadEmployeeFile, type DownloadDeps, type DownloadResult } from './employeeFiles';
import { isObject } from './records';

export type FileEffects = Omit<DownloadDeps, 'requestLink'>;
type DownloadLink = { status: number } | { url: unknown; expiresAt: unknown };

export async function requestDownloadLink(client: EmployeesClient, deploymentId: string, fileId: string): Promise<DownloadLink> {
  const result = await client.request({
    method: 'POST',
    base: kCloudBase,
    path: '/deployments/{id}/files/{file_id}/downloads',
    pathParams: { id: deploymentId, file_id: fileId },
  });
  if (result.error !== undefined) return { status: result.response?.status ?? 0 };
  const data = envelopeData(result.data);
  const body = isObject(data) ? data : {};
  return { url: body.url, expiresAt: body.expires_at };
}

export async function shellFileEffects(writeFileBase64: (path: string, content: string) => Promise<void>): Promise<FileEffects> {
  const [{ save }, { fetch }] = await Promise.all([import('../bridge/dialog'), import('../bridge/http')]);
  return {
    chooseDestination: (defaultName) => save({ title: 'Save File', defaultPath: defaultName }),
    fetchLink: async (url) => {
      const response = await fetch(url, { method: 'GET', cache: 'no-store' });
      return { status: response.status, bytes: new Uint8Array(await response.arrayBuffer()) };
    },
    writeBase64: writeFileBase64,
  };
}

/**
 * A chat file chip's download: the employee the message's request names is the deployment.
 * `effects` stands in for the shell's in tests.
 */
export async function downloadChatFile(
  area: { client: EmployeesClient; writeFileBase64: (path: string, content: string) => Promise<void> },
  employeeId: string,
  file: { fileId: string; name: string },
  effects?: FileEffects,
): Promise<DownloadResult> {
  const deps = effects ?? (await shellFileEffects(area.writeFileBase64));
  return downloadEmployeeFile(
    { ...deps, requestLink: (deploymentId, fileId) => requestDownloadLink(area.client, deploymentId, fileId) },
    { deploymentId: employeeId, fileId: file.fileId, name: file.name },
  );
}
