// The connection controller's pure rules: display state, its texts, and the node choice.
import type {
  ConnectionStatus,
  LocalProxyStatus,
  LocalProxyTestResult,
  NetworkRecoveryResult,
  ProxyMode,
  TunProxyStatus,
  VpnNode,
} from './types';

export type PendingState = '' | 'connecting' | 'disconnecting';

export interface ConnectionInputs {
  proxyStatus: LocalProxyStatus | null;
  tunStatus: TunProxyStatus | null;
  connectionStatus: ConnectionStatus | null;
  connectionError: string;
  pendingConnectionState: PendingState;
}

export interface ConnectionView {
  tunActive: boolean;
  localProxyActive: boolean;
  otherRunning: boolean;
  connectionActive: boolean;
  baseState: string;
  displayConnectionState: string;
  connected: boolean;
}

/** Derives which connection runs and the one state every page shows. */
export function deriveConnection(input: ConnectionInputs): ConnectionView {
  const proxyRunning = input.proxyStatus?.running === true;
  const tunRunning = input.tunStatus?.running === true;
  const cs = input.connectionStatus;
  const connRuns = cs?.running === true;
  // A connection being restarted runs no core for a moment, but it is still the user's to end.
  const reconnecting = cs?.state === 'reconnecting';
  const tunActive =
    tunRunning ||
    (connRuns && (cs?.state === 'connected_tun' || cs?.mode === 'tun')) ||
    (reconnecting && cs?.mode !== 'local_proxy');
  const localProxyActive =
    proxyRunning ||
    (connRuns && (cs?.state === 'connected_local' || cs?.mode === 'local_proxy')) ||
    (reconnecting && cs?.mode === 'local_proxy');
  const otherRunning = connRuns && !tunActive && !localProxyActive;
  const connectionActive = tunActive || localProxyActive || otherRunning;
  let baseState: string;
  if (reconnecting) {
    baseState = 'reconnecting';
  } else if (tunActive) {
    baseState = 'connected_tun';
  } else if (localProxyActive) {
    baseState = 'connected_local';
  } else if (otherRunning) {
    baseState = 'connected_tun';
  } else if (input.connectionError) {
    baseState = 'error';
  } else {
    baseState = cs?.state || 'disconnected';
  }
  const displayConnectionState = input.pendingConnectionState || baseState;
  const connected = displayConnectionState === 'connected_tun' || displayConnectionState === 'connected_local';
  return { tunActive, localProxyActive, otherRunning, connectionActive, baseState, displayConnectionState, connected };
}

export interface ConnectionTexts {
  title: string;
  description: string;
  buttonLabel: string;
}

const STATE_TEXTS: Record<string, ConnectionTexts> = {
  connecting: {
    title: '连接中',
    description: '正在生成 TUN 配置、校验 sing-box 并测试网络。',
    buttonLabel: '连接中...',
  },
  connected_tun: {
    title: '已连接',
    description: 'TUN 全局接管已开启，系统网络正在通过 zantrivola VPN。',
    buttonLabel: '断开连接',
  },
  connected_local: {
    title: '本地代理已启动',
    description: '本地 mixed / SOCKS5 / HTTP 代理运行中，未接管系统网络。',
    buttonLabel: '断开连接',
  },
  disconnecting: { title: '断开中', description: '正在停止连接并恢复系统网络。', buttonLabel: '断开中...' },
  reconnecting: {
    title: '正在重新连接',
    description: '连接意外中断，正在使用当前节点自动重新连接。',
    buttonLabel: '断开连接',
  },
  error: { title: '连接失败', description: '请按提示处理后重试，或先切换其他线路。', buttonLabel: '重新连接' },
};

const IDLE_TEXTS: ConnectionTexts = {
  title: '未连接',
  description: '点击连接后将使用当前节点启动 TUN 全局接管。',
  buttonLabel: '连接',
};

/**
 * Heading, description and button label for a display state; while reconnecting, the back end's
 * message (which counts the attempts) is the description.
 */
export function connectionTexts(displayState: string, connectionError: string, backendMessage = ''): ConnectionTexts {
  const texts = Object.prototype.hasOwnProperty.call(STATE_TEXTS, displayState)
    ? STATE_TEXTS[displayState]
    : IDLE_TEXTS;
  if (displayState === 'reconnecting' && backendMessage) {
    return { ...texts, description: backendMessage };
  }
  const connected = displayState === 'connected_tun' || displayState === 'connected_local';
  if (connected && connectionError) {
    return {
      title: '连接异常',
      description: '当前连接仍在运行，请先断开连接后再重试或切换节点。',
      buttonLabel: texts.buttonLabel,
    };
  }
  return texts;
}

/** Whether the recovery row shows. */
export function showNetworkRecovery(
  connectionActive: boolean,
  networkRecovery: NetworkRecoveryResult | null,
  connectionError: string,
  tunTest: LocalProxyTestResult | null,
): boolean {
  if (connectionActive) {
    return false;
  }
  return networkRecovery !== null || connectionError !== '' || (tunTest !== null && !tunTest.success);
}

export const PROXY_MODES: Record<ProxyMode, { title: string; description: string; segment: string }> = {
  global: { title: '全局模式', description: '所有流量通过 VPN，适合测试、游戏和简单使用。', segment: '全局' },
  rule: { title: '规则模式', description: '国内直连，访问外网时通过 VPN。', segment: '规则' },
};

export const LAST_NODE_KEY = 'zantrivola:last-selected-node';

export interface RememberedNode {
  id: string;
  name: string;
  protocol: string;
  section: string;
}

/** Reads the remembered node; nothing when absent, malformed or missing any of its four texts. */
export function readRememberedNode(storage: Pick<Storage, 'getItem'> | undefined): RememberedNode | null {
  try {
    const raw = storage?.getItem(LAST_NODE_KEY);
    if (!raw) {
      return null;
    }
    const value: unknown = JSON.parse(raw);
    if (!value || typeof value !== 'object') {
      return null;
    }
    const record = value as Record<string, unknown>;
    const fields = ['id', 'name', 'protocol', 'section'] as const;
    for (const field of fields) {
      if (typeof record[field] !== 'string' || record[field] === '') {
        return null;
      }
    }
    return {
      id: record.id as string,
      name: record.name as string,
      protocol: record.protocol as string,
      section: record.section as string,
    };
  } catch {
    return null;
  }
}

/** Remembers a node across restarts; a storage that refuses is ignored. */
export function writeRememberedNode(storage: Pick<Storage, 'setItem'> | undefined, node: VpnNode): void {
  try {
    storage?.setItem(
      LAST_NODE_KEY,
      JSON.stringify({ id: node.id, name: node.name, protocol: node.protocol, section: node.section }),
    );
  } catch {
    // A full or disabled storage only loses the memory of the last node.
  }
}

/**
 * The automatic choice: keeps a selection that is still listed, else prefers the remembered node
 * (even a disabled one), then the first enabled node, then the first node. Returns the node to
 * select and remember, null to clear the selection, or undefined when the selection stands.
 */
export function chooseNode(
  nodes: VpnNode[],
  selectedNodeId: string,
  remembered: RememberedNode | null,
): VpnNode | null | undefined {
  if (nodes.length === 0) {
    return selectedNodeId === '' ? undefined : null;
  }
  if (selectedNodeId && nodes.some((n) => n.id === selectedNodeId)) {
    return undefined;
  }
  const fromMemory = remembered ? nodes.find((n) => n.id === remembered.id) : undefined;
  return fromMemory ?? nodes.find((n) => n.enabled) ?? nodes[0];
}
