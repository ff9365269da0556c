// The panels this page draws a body for (the bodies themselves are `SlidePanel.tsx`'s, which must
// draw exactly these). A panel without one would open empty, so nothing opens it: its keys,
// commands and events say why instead. It imports nothing of the shell, so the composition root,
// the operations and the panels all read it without a loop.
import { kPanelTitles, type PanelKind } from '../frame/shellStore';

export const kPanelBodyKinds = ['account', 'settings', 'sessions', 'database', 'meetings', 'skills', 'missioncontrol'] as const satisfies readonly PanelKind[];

export type BodiedPanel = (typeof kPanelBodyKinds)[number];

// The title bar offers no button for a panel without a body.
export const kPanelsWithBody: ReadonlySet<PanelKind> = new Set<PanelKind>(kPanelBodyKinds);

export function panelHasBody(panel: PanelKind): panel is BodiedPanel {
  return kPanelsWithBody.has(panel);
}

// Why a panel does not open; null when it does.
export function panelUnavailableReason(panel: string): string | null {
  if (!(panel in kPanelTitles)) return null;
  const kind = panel as PanelKind;
  return panelHasBody(kind) ? null : `${kPanelTitles[kind]} is not available yet in this build.`;
}
