// Desktop notifications for the page. In the desktop they go through the shell's notification
// server (a Linux desktop asks nobody: permission is "granted" exactly when a server answers);
// in a browser they use the Web Notification API.
import { invoke, isDesktop } from './invoke';

export type NotificationPermission = 'granted' | 'denied' | 'default';

export interface NotificationOptions {
  title: string;
  body?: string;
  /** An icon name of the desktop's theme or a file path. */
  icon?: string;
  /** Showing again with the same id replaces the earlier notification. */
  id?: number;
}

function webNotifications(): typeof Notification | undefined {
  return typeof Notification === 'undefined' ? undefined : Notification;
}

function asPermission(value: unknown): NotificationPermission {
  return value === 'granted' || value === 'denied' ? value : 'default';
}

export async function isPermissionGranted(): Promise<boolean> {
  if (!isDesktop()) return webNotifications()?.permission === 'granted';
  return (await invoke('plugin:notification|is_permission_granted')) === true;
}

export async function requestPermission(): Promise<NotificationPermission> {
  if (!isDesktop()) {
    const web = webNotifications();
    return web === undefined ? 'denied' : asPermission(await web.requestPermission());
  }
  return asPermission(await invoke('plugin:notification|request_permission'));
}

// Rejects with the backend's message when no notification server took it; a browser without
// the permission shows nothing, as the Web API does.
export async function sendNotification(options: NotificationOptions | string): Promise<void> {
  const full: NotificationOptions = typeof options === 'string' ? { title: options } : options;
  if (!isDesktop()) {
    const web = webNotifications();
    if (web?.permission !== 'granted') return;
    const shown: globalThis.NotificationOptions = {};
    if (full.body !== undefined) shown.body = full.body;
    if (full.icon !== undefined) shown.icon = full.icon;
    // The tag plays the id's part: a notification with the same tag replaces the earlier one.
    if (full.id !== undefined) shown.tag = String(full.id);
    new web(full.title, shown);
    return;
  }
  await invoke('plugin:notification|notify', { options: full });
}
