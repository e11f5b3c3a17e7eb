// An in-memory stand-in for the desktop host: records every bound call in order and answers
// from handlers that each test may replace.
import facts from '../contract/facts.json';
import type { HostTexts, OperationName, Operations } from '../lib/bridge';
import type {
  ConnectionStatus,
  HomeSnapshot,
  LocalProxyStatus,
  NodeLatency,
  RuntimeStatus,
  Subscription,
  TunEnvironmentStatus,
  TunProxyStatus,
  VpnNode,
} from '../lib/types';
import { emptyNode } from '../lib/types';

export function makeNode(id: string, section: string, extra: Partial<VpnNode> = {}): VpnNode {
  return {
    id,
    name: `节点 ${id}`,
    protocol: 'trojan',
    server: '127.0.0.1',
    port: 443,
    section,
    rawExists: true,
    remark: '',
    enabled: true,
    ...extra,
  };
}

export function makeSubscription(nodes: VpnNode[], extra: Partial<Subscription> = {}): Subscription {
  return {
    planName: '专业版',
    statusText: '套餐有效',
    usedBytes: 0,
    totalBytes: 0,
    remainingBytes: 0,
    usedText: '0 B',
    totalText: '0 B',
    remainingText: '0 B',
    expiredAt: 0,
    expiredText: '未提供到期时间',
    resetDay: 0,
    resetText: '未提供重置时间',
    subscribeUrlExists: true,
    hasActivePlan: true,
    isExpired: false,
    isTrafficExhausted: false,
    syncFailed: false,
    nodeSyncFailed: false,
    nodes,
    placeholder: false,
    ...extra,
  };
}

/** The Windows build's platform texts, as its host hands them over. */
export const WINDOWS_TEXTS: HostTexts = {
  clientLabel: 'Windows Client',
  channel: 'Windows Beta',
  channelNotice: '当前为 Windows Beta 测试版',
  needAdmin: '请右键以管理员身份运行 zantrivola VPN。',
  adminNotice: '请右键以管理员身份运行 zantrivola VPN，才能开启 TUN 全局接管。',
  coreMissing: '核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。',
};

type Mode = '' | 'tun' | 'local_proxy';
/** A connection whose core died: being started again, or given up. */
type Healing = '' | 'reconnecting' | 'error';

export interface FakeState {
  loggedIn: boolean;
  email: string;
  running: Mode;
  nodeId: string;
  isAdmin: boolean;
  coreInstalled: boolean;
  nodes: VpnNode[];
  proxyMode: string;
  launchAtLogin: boolean;
  connectAtStart: boolean;
  killSwitch: boolean;
  /** The kill switch's block stands without a tunnel. */
  blocking: boolean;
  healing: Healing;
  /** The connection's message while healing, or after it (as "已重新连接"); empty: the state's own. */
  connectionMessage: string;
  /** What a latency run finds, node by node, and whether one runs. */
  latencies: NodeLatency[];
  latencyRunning: boolean;
}

export type Handlers = {
  [K in OperationName]: (...args: Parameters<Operations[K]>) => Promise<ReturnType<Operations[K]>>;
};

export interface FakeBridge {
  state: FakeState;
  calls: string[];
  handlers: Handlers;
  /** The revisions the combined status call has answered, with "unchanged" or not, in order. */
  statusAnswers: { revision: string; unchanged: boolean }[];
  /** Names of the calls made so far, without the status polls (the latency poll among them). */
  actions(): string[];
  /** Pushes the status as it stands to the page's listeners, as the host does on a change. */
  push(): void;
  /** How many listeners the page has for pushes now. */
  pushListeners(): number;
  install(): void;
}

const STATUS_CALLS = new Set([
  'LocalProxyStatus',
  'TunEnvironmentStatus',
  'TunProxyStatus',
  'ConnectionStatus',
  'RuntimeStatus',
  'NodeLatencies',
]);

export function createFakeBridge(initial: Partial<FakeState> = {}): FakeBridge {
  const state: FakeState = {
    loggedIn: false,
    email: 'alice@example.com',
    running: '',
    nodeId: '',
    isAdmin: true,
    coreInstalled: true,
    nodes: [makeNode('n1', '稳定线路'), makeNode('n2', '游戏线路'), makeNode('n3', '安全线路')],
    proxyMode: 'global',
    launchAtLogin: false,
    connectAtStart: false,
    killSwitch: false,
    blocking: false,
    healing: '',
    connectionMessage: '',
    latencies: [],
    latencyRunning: false,
    ...initial,
  };
  const calls: string[] = [];
  const nodeOf = (id: string) => state.nodes.find((n) => n.id === id) ?? emptyNode();
  // A signed-out session carries the zero time, as the back end writes it.
  const session = () => ({
    email: state.loggedIn ? state.email : '',
    loggedIn: state.loggedIn,
    savedAt: state.loggedIn ? '2026-01-02T03:04:05Z' : '0001-01-01T00:00:00Z',
  });
  // A core being restarted or given up runs nothing.
  const runs = (mode: Mode) => state.running === mode && state.healing === '';
  const localStatus = (): LocalProxyStatus => ({
    running: runs('local_proxy'),
    message: state.running === 'local_proxy' ? '本地代理已启动，当前未接管系统网络' : 'VPN 未连接',
    node: state.running === 'local_proxy' ? nodeOf(state.nodeId) : emptyNode(),
    mixedAddress: '127.0.0.1:2080',
    socksAddress: '127.0.0.1:2081',
    httpAddress: '127.0.0.1:2082',
    tunEnabled: false,
    coreInstalled: state.coreInstalled,
  });
  const tunStatus = (): TunProxyStatus => ({
    running: runs('tun'),
    message: state.running === 'tun' ? 'TUN 已连接，系统网络已接管。' : 'VPN 未连接',
    node: state.running === 'tun' ? nodeOf(state.nodeId) : emptyNode(),
    tunEnabled: state.running === 'tun',
    coreInstalled: state.coreInstalled,
    isAdmin: state.isAdmin,
    checkPassed: state.running === 'tun',
  });
  const connection = (): ConnectionStatus => {
    if (state.healing !== '') {
      const reconnecting = state.healing === 'reconnecting';
      return {
        state: state.healing,
        message: state.connectionMessage,
        ...(reconnecting && state.running ? { mode: state.running } : {}),
        running: false,
        node: reconnecting ? nodeOf(state.nodeId) : emptyNode(),
        coreInstalled: state.coreInstalled,
        isAdmin: state.isAdmin,
        checkPassed: false,
      };
    }
    const s =
      state.running === 'tun' ? 'connected_tun' : state.running === 'local_proxy' ? 'connected_local' : 'disconnected';
    return {
      state: s,
      message:
        state.connectionMessage || (s === 'disconnected' && state.blocking ? facts.sentences.killSwitchBlocking : s),
      ...(state.running ? { mode: state.running } : {}),
      running: state.running !== '',
      node: state.running ? nodeOf(state.nodeId) : emptyNode(),
      coreInstalled: state.coreInstalled,
      isAdmin: state.isAdmin,
      checkPassed: state.running === 'tun',
    };
  };
  const env = (): TunEnvironmentStatus => ({
    isAdmin: state.isAdmin,
    canStart: state.isAdmin && state.coreInstalled,
    message: '',
    coreInstalled: state.coreInstalled,
  });
  const snapshot = (): HomeSnapshot => ({
    session: session(),
    subscribe: makeSubscription(state.nodes.map((n) => ({ ...n }))),
    demoMessage: 'zantrivola VPN backend ready',
  });
  const startup = () => ({ launchAtLogin: state.launchAtLogin, connectAtStart: state.connectAtStart });
  const killSwitch = () => ({
    enabled: state.killSwitch,
    blocking: state.blocking && state.running !== 'tun',
    message: state.blocking && state.running !== 'tun' ? facts.sentences.killSwitchBlocking : '',
  });
  // The combined status call numbers the distinct answers in a row, as the back end does.
  const statusAnswers: { revision: string; unchanged: boolean }[] = [];
  let lastStatusText = '';
  let statusRevision = 0;
  const currentStatus = () => {
    const records = {
      localProxy: localStatus(),
      tunProxy: tunStatus(),
      tunEnvironment: env(),
      connection: connection(),
    };
    const text = JSON.stringify(records);
    if (statusRevision === 0 || text !== lastStatusText) {
      statusRevision += 1;
      lastStatusText = text;
    }
    return { revision: String(statusRevision), records };
  };
  const runtimeStatus = (held: string): RuntimeStatus => {
    const { revision, records } = currentStatus();
    const unchanged = held === revision;
    statusAnswers.push({ revision, unchanged });
    return unchanged ? { unchanged, revision } : { unchanged, revision, ...records };
  };
  const handlers: Handlers = {
    Ping: async () => 'zantrivola VPN backend ready',
    AppInfo: async () => ({
      name: 'zantrivola VPN',
      shortName: 'zantrivola',
      channel: 'Windows Beta',
      version: '0.1.0-beta',
      packageName: 'zantrivola-windows-beta-v0.1.0',
    }),
    Login: async (email) => {
      state.loggedIn = true;
      state.email = email;
      return session();
    },
    CurrentSession: async () => session(),
    Logout: async () => {
      state.loggedIn = false;
      return null;
    },
    GetHomeSnapshot: async () => snapshot(),
    GetStorePlans: async () => [],
    GetProxyMode: async () => state.proxyMode,
    SetProxyMode: async (mode) => {
      state.proxyMode = mode;
      return mode;
    },
    HideToTray: async () => null,
    StartLocalProxy: async (id) => {
      state.running = 'local_proxy';
      state.nodeId = id;
      return localStatus();
    },
    StopLocalProxy: async () => {
      if (state.running === 'local_proxy') {
        state.running = '';
        state.healing = '';
        state.connectionMessage = '';
      }
      return localStatus();
    },
    LocalProxyStatus: async () => localStatus(),
    TestLocalProxy: async () => ({ success: true, statusCode: 204, durationMs: 10, message: '' }),
    OpenProxyTestBrowser: async () => null,
    TunEnvironmentStatus: async () => env(),
    TunProxyStatus: async () => tunStatus(),
    ConnectionStatus: async () => connection(),
    RuntimeStatus: async (revision) => runtimeStatus(revision),
    Connect: async (id) => {
      state.running = 'tun';
      state.nodeId = id;
      return {
        ...connection(),
        test: { success: true, statusCode: 204, durationMs: 120, message: 'TUN 连通性测试成功' },
      };
    },
    Disconnect: async () => {
      if (state.running === 'tun') {
        state.running = '';
      }
      state.blocking = false;
      state.healing = '';
      state.connectionMessage = '';
      return connection();
    },
    TestTunConnectivity: async () => ({ success: state.running === 'tun', statusCode: 0, durationMs: 0, message: '' }),
    RecoverNetwork: async () => {
      state.blocking = false;
      return { success: true, message: 'DNS 缓存已刷新，如网络仍异常请重启电脑。' };
    },
    GetStartupSettings: async () => startup(),
    SetLaunchAtLogin: async (on) => {
      state.launchAtLogin = on === 'true';
      return startup();
    },
    SetConnectAtStart: async (on) => {
      state.connectAtStart = on === 'true';
      return startup();
    },
    GetKillSwitch: async () => killSwitch(),
    SetKillSwitch: async (on) => {
      state.killSwitch = on === 'true';
      // Off lifts the block at once.
      state.blocking = state.blocking && state.killSwitch;
      return killSwitch();
    },
    TestNodeLatencies: async () => state.latencies.map((r) => ({ ...r })),
    NodeLatencies: async () => ({
      running: state.latencyRunning,
      results: state.latencies.map((r) => ({ ...r })),
    }),
  };
  const app = {} as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const name of Object.keys(handlers) as OperationName[]) {
    app[name] = (...args: unknown[]) => {
      calls.push(args.length ? `${name}(${args.join(',')})` : name);
      return (handlers[name] as (...a: unknown[]) => Promise<unknown>)(...args);
    };
  }
  const listeners = new Set<(set: RuntimeStatus) => void>();
  return {
    state,
    calls,
    handlers,
    statusAnswers,
    actions: () => calls.filter((c) => !STATUS_CALLS.has(c.replace(/\(.*$/, ''))),
    push: () => {
      const { revision, records } = currentStatus();
      for (const listener of Array.from(listeners)) {
        listener({ unchanged: false, revision, ...records });
      }
    },
    pushListeners: () => listeners.size,
    install: () => {
      window.zantrivola = {
        App: app,
        runtime: { WindowMinimise: () => undefined, WindowStartDrag: () => undefined, BrowserOpenURL: () => undefined },
        texts: WINDOWS_TEXTS,
        onStatus: (listener) => {
          listeners.add(listener);
          return () => {
            listeners.delete(listener);
          };
        },
      };
    },
  };
}
