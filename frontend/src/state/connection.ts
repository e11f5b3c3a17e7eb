// The one-click connection: what it shows (pending state, error and success lines, the last TUN
// test, the recovery result) and its actions: connect, disconnect, test and network recovery.
import { useState } from 'react';
import * as api from '../lib/bridge';
import {
  connectionTexts,
  deriveConnection,
  showNetworkRecovery as shouldShowRecovery,
  type PendingState,
} from '../lib/connection';
import {
  adminRequiredText,
  coreMissingText,
  LOCAL_PROXY_RUNNING_TEXT,
  connectionErrorText,
  errorText,
} from '../lib/text';
import {
  emptyNode,
  RECONNECTED_MESSAGE,
  type LocalProxyTestResult,
  type NetworkRecoveryResult,
  type VpnNode,
} from '../lib/types';
import { useExclusive, useLatest, whileBusy } from './actions';
import type { Runtime } from './runtime';

/** The connection's display state and lines, which the node switch and the proxy panel also set. */
export function useConnectionStore(runtime: Runtime, selectedNode: VpnNode | null) {
  const [pendingConnectionState, setPendingConnectionState] = useState<PendingState>('');
  const [connectionError, setConnectionError] = useState('');
  const [connectionNotice, setConnectionNotice] = useState('');
  const [tunTest, setTunTest] = useState<LocalProxyTestResult | null>(null);
  const [networkRecovery, setNetworkRecovery] = useState<NetworkRecoveryResult | null>(null);
  const latest = useLatest({ selectedNode, tunEnv: runtime.tunEnv });

  const view = deriveConnection({
    proxyStatus: runtime.proxyStatus,
    tunStatus: runtime.tunStatus,
    connectionStatus: runtime.connectionStatus,
    connectionError,
    pendingConnectionState,
  });

  /** Empties the error, the success line (or sets it), the TUN test and the recovery result. */
  const clearLines = (notice = '') => {
    setConnectionError('');
    setConnectionNotice(notice);
    setTunTest(null);
    setNetworkRecovery(null);
  };

  /** Shows a failure, with a status record made on the page until the next refresh replaces it. */
  const fail = (text: string) => {
    const { selectedNode: node, tunEnv: env } = latest.current;
    setConnectionError(text);
    runtime.setConnectionStatus({
      state: 'error',
      message: text,
      mode: '',
      running: false,
      node: node ?? emptyNode(),
      coreInstalled: env?.coreInstalled ?? false,
      isAdmin: env?.isAdmin ?? false,
      checkPassed: false,
    });
  };

  return {
    view,
    pendingConnectionState,
    setPendingConnectionState,
    connectionError,
    setConnectionError,
    connectionNotice,
    setConnectionNotice,
    tunTest,
    setTunTest,
    networkRecovery,
    setNetworkRecovery,
    clearLines,
    fail,
    reset: () => {
      setPendingConnectionState('');
      clearLines();
    },
  };
}

export type ConnectionStore = ReturnType<typeof useConnectionStore>;

interface ConnectionDeps {
  runtime: Runtime;
  state: ConnectionStore;
  selectedNodeId: string;
  switching: boolean;
  clearProxyLines: () => void;
}

/** The home page's connection actions over the connection state. */
export function useConnection({ runtime, state, selectedNodeId, switching, clearProxyLines }: ConnectionDeps) {
  const exclusive = useExclusive();
  const [tunLoading, setTunLoading] = useState<'' | 'test'>('');
  const [recoveryLoading, setRecoveryLoading] = useState(false);
  const { view, pendingConnectionState, connectionError, tunTest, networkRecovery } = state;
  const mainButtonDisabled = pendingConnectionState !== '' || switching;

  const connectSelectedNode = async () => {
    if (!selectedNodeId) {
      state.fail('请选择一个可用线路。');
      return;
    }
    if (runtime.proxyRunning) {
      state.fail(LOCAL_PROXY_RUNNING_TEXT);
      return;
    }
    if (runtime.tunRunning) {
      state.fail('已连接，如需更换节点请先断开连接。');
      return;
    }
    if (runtime.tunEnv && !runtime.tunEnv.isAdmin) {
      state.fail(adminRequiredText());
      return;
    }
    if (runtime.tunEnv && !runtime.tunEnv.coreInstalled) {
      state.fail(coreMissingText());
      return;
    }
    state.clearLines();
    state.setPendingConnectionState('connecting');
    try {
      const result = await api.Connect(selectedNodeId);
      runtime.setConnectionStatus(result);
      if (result?.test) {
        state.setTunTest(result.test);
      }
    } catch (error) {
      state.fail(connectionErrorText(error));
    }
    await runtime.refreshProxyStatus();
    await runtime.refreshTunStatus();
    state.setPendingConnectionState('');
  };

  const disconnectCurrent = async () => {
    state.clearLines();
    clearProxyLines();
    state.setPendingConnectionState('disconnecting');
    try {
      if (view.localProxyActive) {
        runtime.setProxyStatus(await api.StopLocalProxy());
      }
      if (view.tunActive || view.otherRunning) {
        runtime.setConnectionStatus(await api.Disconnect());
        state.setNetworkRecovery({
          success: true,
          message: '已断开连接。如断开后网络异常，请点击恢复网络或重启电脑。',
        });
      }
      await runtime.refreshRuntimeStatus();
    } catch (error) {
      state.fail(errorText(error) || '断开连接失败，请稍后重试。');
      await runtime.refreshRuntimeStatus();
    }
    state.setPendingConnectionState('');
  };

  const onMainConnectionAction = async () => {
    if (mainButtonDisabled) {
      return;
    }
    await exclusive('connection', async () => {
      const shown = view.displayConnectionState;
      if (shown === 'connected_tun' || shown === 'connected_local' || view.connectionActive) {
        await disconnectCurrent();
      } else {
        await connectSelectedNode();
      }
    });
  };

  const onTestTun = () =>
    exclusive('tun-test', async () => {
      state.setTunTest(null);
      await whileBusy(
        (on) => setTunLoading(on ? 'test' : ''),
        async () => state.setTunTest(await api.TestTunConnectivity()),
        (error) => state.fail(errorText(error) || 'TUN 连通性测试失败，请先连接后再测试。'),
      );
    });

  const onRecoverNetwork = () =>
    exclusive('recovery', () =>
      whileBusy(
        setRecoveryLoading,
        async () => {
          state.setNetworkRecovery(await api.RecoverNetwork());
          await runtime.refreshRuntimeStatus();
        },
        (error) =>
          state.setNetworkRecovery({ success: false, message: errorText(error) || '恢复网络失败，请重启电脑后重试。' }),
      ),
    );

  const backend = runtime.connectionStatus;
  return {
    view,
    texts: connectionTexts(view.displayConnectionState, connectionError, backend?.message),
    // The node a connection being restarted runs again, whatever the page has selected since.
    healingNode: view.displayConnectionState === 'reconnecting' && backend?.node.id ? backend.node : null,
    // The sentence of a connection the back end gave up restarting.
    backendError:
      view.displayConnectionState === 'error' && !connectionError && backend?.state === 'error' ? backend.message : '',
    reconnected: view.connected && backend?.message === RECONNECTED_MESSAGE,
    pendingConnectionState,
    connectionError,
    connectionNotice: state.connectionNotice,
    tunLoading,
    tunTest,
    networkRecovery,
    recoveryLoading,
    mainButtonDisabled,
    showNetworkRecovery: shouldShowRecovery(view.connectionActive, networkRecovery, connectionError, tunTest),
    onMainConnectionAction,
    onTestTun,
    onRecoverNetwork,
  };
}

export type Connection = ReturnType<typeof useConnection>;
