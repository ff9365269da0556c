// The sections' icons, drawn as line icons of the page's icon library: the table's glyphs name
// them, but the chrome never depends on an emoji font being installed.
import {
  AppWindow,
  ArrowUpRight,
  Bot,
  CircleUser,
  Clapperboard,
  Cloud,
  CreditCard,
  FileText,
  IdCard,
  KeyRound,
  Keyboard,
  Link,
  LockKeyhole,
  MessageCircle,
  Monitor,
  Moon,
  Package,
  Palette,
  Puzzle,
  Search,
  Settings,
  Shield,
  Sun,
  type LucideIcon,
} from 'lucide-react';
import type { SettingsSectionId } from './SettingsFrame';

const kSectionIcons: Record<SettingsSectionId, LucideIcon> = {
  accounts: CircleUser,
  chat: AppWindow,
  agent: Shield,
  plugins: Puzzle,
  providers: Bot,
  logins: LockKeyhole,
  'api-access': IdCard,
  sync: Cloud,
  keys: KeyRound,
  toolsets: Package,
  editor: FileText,
  wallet: CreditCard,
  messaging: MessageCircle,
  connectors: Link,
  indexing: Search,
  recordings: Clapperboard,
  appearance: Palette,
  shortcuts: Keyboard,
  general: Settings,
  remote: ArrowUpRight,
};

const kThemeIcons = { dark: Moon, light: Sun, system: Monitor } satisfies Record<string, LucideIcon>;

function Drawn({ shape: Shape }: { shape: LucideIcon }) {
  return <Shape className="icon" size={16} strokeWidth={1.75} aria-hidden="true" focusable="false" />;
}

export const SectionIcon = ({ id }: { id: SettingsSectionId }) => <Drawn shape={kSectionIcons[id]} />;
export const ThemeIcon = ({ theme }: { theme: keyof typeof kThemeIcons }) => <Drawn shape={kThemeIcons[theme]} />;
