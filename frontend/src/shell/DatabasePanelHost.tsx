// The database panel in the slide panel: the active profile's hosted databases. The slide panel
// has no use for a picked database, so it hands no selection callback.
import { tavroDbClient } from '../api/tavroDb';
import { confirm, message } from '../bridge/dialog';
import { copyToClipboard } from '../terminals/clipboard';
import { DatabasePanel, type DatabasePanelDeps } from '../sync/DatabasePanel';

const kDeps: DatabasePanelDeps = {
  client: () => tavroDbClient(),
  confirm: (text) => confirm(text, { title: 'Delete project', kind: 'warning' }),
  alert: (text) => void message(text, { title: 'Databases', kind: 'error' }).catch(() => undefined),
  writeClipboard: (text) => copyToClipboard(text),
};

export function DatabasePanelHost() {
  return <DatabasePanel deps={kDeps} />;
}
