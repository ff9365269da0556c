// The page's one icon set: SVG line icons that inherit the text colour, so the chrome never
// depends on an emoji or symbol font being installed.
import {
  Archive,
  ArrowLeft,
  ChartNoAxesColumn,
  Check,
  Circle,
  CircleDot,
  ChevronDown,
  ChevronRight,
  ChevronUp,
  Columns2,
  Copy,
  Ellipsis,
  Folder,
  Info,
  Lock,
  MessageSquare,
  Mic,
  PanelLeft,
  Pencil,
  Plus,
  RefreshCw,
  Rows2,
  Search,
  Settings,
  Star,
  ThumbsDown,
  ThumbsUp,
  TriangleAlert,
  X,
  type LucideIcon,
} from 'lucide-react';

const icons = {
  plus: Plus,
  splitRight: Columns2,
  splitDown: Rows2,
  close: X,
  search: Search,
  meetings: Mic,
  mission: ChartNoAxesColumn,
  settings: Settings,
  skills: Star,
  sidebar: PanelLeft,
  archive: Archive,
  back: ArrowLeft,
  chat: MessageSquare,
  check: Check,
  circle: Circle,
  circleDot: CircleDot,
  chevronDown: ChevronDown,
  chevronRight: ChevronRight,
  chevronUp: ChevronUp,
  copy: Copy,
  folder: Folder,
  info: Info,
  lock: Lock,
  more: Ellipsis,
  pencil: Pencil,
  refresh: RefreshCw,
  thumbsUp: ThumbsUp,
  thumbsDown: ThumbsDown,
  warning: TriangleAlert,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof icons;

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  const Shape = icons[name];
  return <Shape className="icon" size={size} strokeWidth={1.75} aria-hidden="true" focusable="false" />;
}
