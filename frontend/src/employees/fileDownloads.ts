// Where an employee's file downloads get their effects: the shell's save dialog, loaded with the
// first download, and the backend's download to the chosen path. Used by the run detail's
// artifacts and the chat's file chips.
import { downloadEmployeeFile, type DownloadDeps, type DownloadResult, type SaveOutcome } from './employeeFiles';

export type FileEffects = DownloadDeps;
export type SaveEmployeeFile = (deploymentId: string, fileId: string, destination: string) => Promise<SaveOutcome>;

export async function shellFileEffects(saveTo: SaveEmployeeFile): Promise<FileEffects> {
  const { save } = await import('../bridge/dialog');
  return { chooseDestination: (defaultName) => save({ title: 'Save File', defaultPath: defaultName }), saveTo };
}

/**
 * A chat file chip's download: the employee the message's request names is the deployment.
 * `effects` stands in for the shell's in tests.
 */
export async function downloadChatFile(
  area: { saveEmployeeFile: SaveEmployeeFile },
  employeeId: string,
  file: { fileId: string; name: string },
  effects?: FileEffects,
): Promise<DownloadResult> {
  const deps = effects ?? (await shellFileEffects(area.saveEmployeeFile));
  return downloadEmployeeFile(deps, { deploymentId: employeeId, fileId: file.fileId, name: file.name });
}
