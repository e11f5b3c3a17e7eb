// Records that the desktop back end hands to the page, under the member names it serialises.

export interface Info {
  name: string;
  shortName: string;
  channel: string;
  version: string;
  packageName: string;
}

export interface Session {
  email: string;
  loggedIn: boolean;
  savedAt: string;
}

export interface VpnNode {
  id: string;
  name: string;
  protocol: string;
  server: string;
  port: number;
  section: string;
  rawExists: boolean;
  remark: string;
  enabled: boolean;
}

export interface Subscription {
  planName: string;
  statusText: string;
  usedBytes: number;
  totalBytes: number;
  remainingBytes: number;
  usedText: string;
  totalText: string;
  remainingText: string;
  expiredAt: number;
  expiredText: string;
  resetDay: number;
  resetText: string;
  subscribeUrlExists: boolean;
  hasActivePlan: boolean;
  isExpired: boolean;
  isTrafficExhausted: boolean;
  syncFailed: boolean;
  syncError?: string;
  nodeSyncFailed: boolean;
  nodeSyncError?: string;
  nodes: VpnNode[];
  placeholder: boolean;
}

export interface HomeSnapshot {
  session: Session;
  subscribe: Subscription;
  demoMessage: string;
}

export interface StorePlan {
  id: number;
  name: string;
  groupName: string;
  transferText: string;
  deviceLimitText: string;
  priceText: string;
  resetPriceText: string;
  periodText: string;
  description: string;
  tags: string[];
  isAvailable: boolean;
  isRecommended: boolean;
}

export interface LocalProxyTestResult {
  success: boolean;
  statusCode: number;
  durationMs: number;
  message: string;
}

export interface LocalProxyStatus {
  running: boolean;
  message: string;
  pid?: number;
  node: VpnNode;
  mixedAddress: string;
  socksAddress: string;
  httpAddress: string;
  tunEnabled: boolean;
  startedAt?: string;
  coreInstalled: boolean;
}

export interface TunProxyStatus {
  running: boolean;
  message: string;
  pid?: number;
  node: VpnNode;
  tunEnabled: boolean;
  startedAt?: string;
  coreInstalled: boolean;
  isAdmin: boolean;
  checkPassed: boolean;
}

/**
 * The states the back end's connection reports: running in TUN or as the local proxy, nothing
 * running, a core that died being started again ("reconnecting", with the attempt in the
 * message), or given up after the restarts failed ("error", with the sentence in the message).
 */
export const BACKEND_CONNECTION_STATES = [
  'connected_tun',
  'connected_local',
  'disconnected',
  'reconnecting',
  'error',
] as const;
export type BackendConnectionState = (typeof BACKEND_CONNECTION_STATES)[number];

/** The message of a connection that came back by itself after its core was started again. */
export const RECONNECTED_MESSAGE = '已重新连接';

export interface ConnectionStatus {
  state: BackendConnectionState;
  message: string;
  mode?: string;
  running: boolean;
  pid?: number;
  node: VpnNode;
  startedAt?: string;
  coreInstalled: boolean;
  isAdmin: boolean;
  checkPassed: boolean;
  test?: LocalProxyTestResult;
}

export interface TunEnvironmentStatus {
  isAdmin: boolean;
  canStart: boolean;
  message: string;
  coreInstalled: boolean;
}

/**
 * The poll's answer: the four runtime records under one revision, or only `unchanged` when the
 * revision the page passed is the one in force. The host pushes the same record, never
 * unchanged, whenever the status changes.
 */
export interface RuntimeStatus {
  unchanged: boolean;
  revision: string;
  localProxy?: LocalProxyStatus;
  tunProxy?: TunProxyStatus;
  tunEnvironment?: TunEnvironmentStatus;
  connection?: ConnectionStatus;
}

export interface NetworkRecoveryResult {
  success: boolean;
  message: string;
}

export type ProxyMode = 'global' | 'rule';

/** The start-at-login switches: whether the autostart entry really exists, and connect at start. */
export interface StartupSettings {
  launchAtLogin: boolean;
  connectAtStart: boolean;
}

/** The kill switch: the stored choice and whether its block stands without a tunnel. */
export interface KillSwitchStatus {
  enabled: boolean;
  blocking: boolean;
  message: string;
}

export interface NodeLatency {
  id: string;
  durationMs: number;
  success: boolean;
  message: string;
  testedAt: string;
}

export interface NodeLatencies {
  running: boolean;
  results: NodeLatency[];
}

export type PageKey = 'home' | 'nodes' | 'account' | 'store' | 'settings';

export const emptyNode = (): VpnNode => ({
  id: '',
  name: '',
  protocol: '',
  server: '',
  port: 0,
  section: '',
  rawExists: false,
  remark: '',
  enabled: false,
});
