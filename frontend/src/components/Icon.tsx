import {
  Bell,
  Check,
  ChevronRight,
  Clock,
  Copy,
  Globe,
  House,
  Link,
  Lock,
  LogOut,
  Monitor,
  Package,
  Power,
  RefreshCw,
  Server,
  Settings,
  Shield,
  ShoppingCart,
  User,
  Wallet,
  Wifi,
  Zap,
  type LucideIcon,
} from 'lucide-react';

const ICONS = {
  account: User,
  bell: Bell,
  cart: ShoppingCart,
  check: Check,
  chevron: ChevronRight,
  clock: Clock,
  copy: Copy,
  globe: Globe,
  home: House,
  link: Link,
  lock: Lock,
  logout: LogOut,
  monitor: Monitor,
  package: Package,
  power: Power,
  refresh: RefreshCw,
  server: Server,
  settings: Settings,
  shield: Shield,
  wallet: Wallet,
  wifi: Wifi,
  zap: Zap,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;

/** A 20 px line icon in the current text colour, hidden from assistive technology. */
export function Icon({ name, className, back }: { name: IconName; className?: string; back?: boolean }) {
  const Drawn = ICONS[name];
  return (
    <Drawn
      size={20}
      strokeWidth={1.9}
      fill="none"
      stroke="currentColor"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      className={['icon', className].filter(Boolean).join(' ')}
      style={back ? { transform: 'rotate(180deg)' } : undefined}
    />
  );
}
