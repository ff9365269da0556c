// The sections' icons, drawn as line icons of the page's icon set: the table's glyphs name them,
// but the chrome never depends on an emoji font being installed.
import { Icon, type IconName } from '../frame/icons';
import type { SettingsSectionId } from './sections';

const kSectionIcons: Record<SettingsSectionId, IconName> = {
  accounts: 'circleUser',
  chat: 'appWindow',
  agent: 'shield',
  plugins: 'puzzle',
  providers: 'bot',
  logins: 'lockKeyhole',
  'api-access': 'idCard',
  sync: 'cloud',
  keys: 'key',
  toolsets: 'package',
  editor: 'fileText',
  wallet: 'creditCard',
  messaging: 'messageCircle',
  connectors: 'link',
  indexing: 'search',
  recordings: 'clapperboard',
  appearance: 'palette',
  shortcuts: 'keyboard',
  general: 'settings',
  remote: 'arrowUpRight',
};

const kThemeIcons = { dark: 'moon', light: 'sun', system: 'monitor' } satisfies Record<string, IconName>;

export const SectionIcon = ({ id }: { id: SettingsSectionId }) => <Icon name={kSectionIcons[id]} />;
export const ThemeIcon = ({ theme }: { theme: keyof typeof kThemeIcons }) => <Icon name={kThemeIcons[theme]} />;
