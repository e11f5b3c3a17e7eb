// Root state of the page and every handler that the pages call. Handlers read the latest state
// through a ref so that decisions taken after an await see what is current, and they take
// synchronous guards so that a double click before the next render starts nothing twice.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Dispatch, FormEvent, SetStateAction } from 'react';
import * as api from './lib/bridge';
import {
  chooseNode,
  connectionTexts,
  deriveConnection,
  readRememberedNode,
  showNetworkRecovery as shouldShowRecovery,
  writeRememberedNode,
  type PendingState,
} from './lib/connection';
import { groupNodesBySection } from './lib/nodes';
import {
  adminRequiredText,
  coreMissingText,
  LOCAL_PROXY_RUNNING_TEXT,
  connectionErrorText,
  errorText,
} from './lib/text';
import {
  emptyNode,
  type ConnectionStatus,
  type HomeSnapshot,
  type Info,
  type LocalProxyStatus,
  type LocalProxyTestResult,
  type NetworkRecoveryResult,
  type PageKey,
  type ProxyMode,
  type Session,
  type TunEnvironmentStatus,
  type TunProxyStatus,
  type VpnNode,
} from './lib/types';

export type SwitchTone = 'info' | 'success' | 'danger';
export type ProxyLoading = '' | 'start' | 'stop' | 'test' | 'browser';

export const STATUS_POLL_MS = 3000;

/** True when two records from the bridge hold the same members and values. */
export function sameRecord(a: unknown, b: unknown): boolean {
  return a === b || (a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b));
}

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** Opens an address in the system browser, else in a new window. */
export function openExternalLink(url: string): void {
  try {
    api.browserOpenURL(url);
  } catch {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

/** Opens the product web site in a new window. */
export function openWebsite(): void {
  window.open(api.websiteUrl(), '_blank', 'noopener,noreferrer');
}

async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Web views that keep the asynchronous clipboard from custom schemes still honour the copy command.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) {
    throw new Error('clipboard refused');
  }
}

export function useAppController() {
  // Part of the shell.
  const [activePage, setActivePage] = useState<PageKey>('home');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [loginError, setLoginError] = useState('');
  const [loginLoading, setLoginLoading] = useState(false);
  const [session, setSession] = useState<Session | null>(null);
  const [snapshot, setSnapshot] = useState<HomeSnapshot | null>(null);
  const [productInfo, setProductInfo] = useState<Info | null>(null);
  const [backendStatus, setBackendStatus] = useState('连接中');
  const [proxyStatus, setProxyStatus] = useState<LocalProxyStatus | null>(null);
  const [tunStatus, setTunStatus] = useState<TunProxyStatus | null>(null);
  const [tunEnv, setTunEnv] = useState<TunEnvironmentStatus | null>(null);
  const [connectionStatus, setConnectionStatus] = useState<ConnectionStatus | null>(null);
  // Connection controller.
  const [selectedNodeId, setSelectedNodeId] = useState('');
  const [pendingConnectionState, setPendingConnectionState] = useState<PendingState>('');
  const [connectionError, setConnectionError] = useState('');
  const [connectionNotice, setConnectionNotice] = useState('');
  const [tunLoading, setTunLoading] = useState<'' | 'test'>('');
  const [tunTest, setTunTest] = useState<LocalProxyTestResult | null>(null);
  const [networkRecovery, setNetworkRecovery] = useState<NetworkRecoveryResult | null>(null);
  const [recoveryLoading, setRecoveryLoading] = useState(false);
  const [proxyMode, setProxyMode] = useState<ProxyMode>('global');
  const [proxyModeLoading, setProxyModeLoading] = useState(false);
  const [proxyModeMessage, setProxyModeMessage] = useState('');
  const [proxyModeError, setProxyModeError] = useState('');
  // Node page.
  const switchGuard = useRef(false);
  const [switching, setSwitching] = useState(false);
  const [switchMessage, setSwitchMessage] = useState('');
  const [switchTone, setSwitchTone] = useState<SwitchTone>('info');
  // Local proxy panel.
  const [proxyLoading, setProxyLoading] = useState<ProxyLoading>('');
  const [proxyError, setProxyError] = useState('');
  const [proxyTest, setProxyTest] = useState<LocalProxyTestResult | null>(null);
  const [copyMessage, setCopyMessage] = useState('');

  // Synchronous guards for actions whose own flags only take effect at the next render.
  const busy = useRef(new Set<string>());
  // Runs `work` as the action `key` unless that action is running already; the guard is
  // released however the work ends.
  const exclusive = async (key: string, work: () => Promise<void>) => {
    if (busy.current.has(key)) {
      return;
    }
    busy.current.add(key);
    try {
      await work();
    } finally {
      busy.current.delete(key);
    }
  };

  const proxyRunning = proxyStatus?.running === true;
  const tunRunning = tunStatus?.running === true;
  const loggedIn = session?.loggedIn === true;
  const nodes = useMemo<VpnNode[]>(() => snapshot?.subscribe?.nodes ?? [], [snapshot]);
  const nodeGroups = useMemo(() => groupNodesBySection(nodes), [nodes]);
  const selectedNode = useMemo(() => nodes.find((n) => n.id === selectedNodeId) ?? null, [nodes, selectedNodeId]);
  const view = deriveConnection({ proxyStatus, tunStatus, connectionStatus, connectionError, pendingConnectionState });
  const texts = connectionTexts(view.displayConnectionState, connectionError);
  const mainButtonDisabled = pendingConnectionState !== '' || switching;
  const proxyModeSwitchDisabled = view.connectionActive || pendingConnectionState !== '' || switching;
  const showNetworkRecovery = shouldShowRecovery(view.connectionActive, networkRecovery, connectionError, tunTest);

  const latest = {
    email,
    password,
    session,
    snapshot,
    nodes,
    selectedNodeId,
    selectedNode,
    proxyRunning,
    tunRunning,
    tunEnv,
    view,
    proxyMode,
    proxyModeSwitchDisabled,
    pendingConnectionState,
    switching,
    mainButtonDisabled,
  };
  const S = useRef(latest);
  S.current = latest;

  // Status refreshers: each stores its answer, or none when the call fails. An answer that says
  // what the stored one says keeps the stored object, so an idle poll renders nothing.
  const refreshInto =
    <T,>(fetch: () => Promise<T>, store: Dispatch<SetStateAction<T | null>>) => async () => {
      let next: T | null;
      try {
        next = await fetch();
      } catch {
        next = null;
      }
      store((current) => (sameRecord(current, next) ? current : next));
    };
  const refreshProxyStatus = useCallback(refreshInto(api.LocalProxyStatus, setProxyStatus), []);
  const refreshTunEnvironment = useCallback(refreshInto(api.TunEnvironmentStatus, setTunEnv), []);
  const refreshTunStatus = useCallback(refreshInto(api.TunProxyStatus, setTunStatus), []);
  const refreshConnectionStatus = useCallback(refreshInto(api.ConnectionStatus, setConnectionStatus), []);
  const refreshRuntimeStatus = useCallback(async () => {
    await Promise.all([refreshProxyStatus(), refreshTunEnvironment(), refreshTunStatus(), refreshConnectionStatus()]);
  }, [refreshProxyStatus, refreshTunEnvironment, refreshTunStatus, refreshConnectionStatus]);

  const refreshHome = useCallback(async () => {
    try {
      const result = await api.GetHomeSnapshot();
      setSnapshot(result);
      setSession(result.session);
      setLoginError('');
      await refreshRuntimeStatus();
    } catch (error) {
      setLoginError(errorText(error) || '订阅信息同步失败，可点击更新订阅后重试。');
    }
  }, [refreshRuntimeStatus]);

  const loadProxyMode = useCallback(async () => {
    try {
      const mode = await api.GetProxyMode();
      setProxyMode(mode === 'rule' ? 'rule' : 'global');
    } catch {
      setProxyMode('global');
    }
  }, []);

  // Start-up: issued once, without waiting for one another.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) {
      return;
    }
    started.current = true;
    api.AppInfo().then(setProductInfo, () => undefined);
    api.Ping().then(
      (text) => setBackendStatus(text),
      (error) => setBackendStatus(errorText(error) || '后端尚未连接'),
    );
    api.CurrentSession().then(
      (current) => {
        if (current?.loggedIn === true) {
          setSession(current);
          void refreshHome();
        }
      },
      () => undefined,
    );
    void loadProxyMode();
    void refreshRuntimeStatus();
  }, [refreshHome, loadProxyMode, refreshRuntimeStatus]);

  // The status poll lives exactly as long as the signed-in state.
  useEffect(() => {
    if (!loggedIn) {
      return undefined;
    }
    const timer = window.setInterval(() => void refreshRuntimeStatus(), STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [loggedIn, refreshRuntimeStatus]);

  // Automatic node choice whenever the list or the selection changes.
  useEffect(() => {
    const pick = chooseNode(nodes, selectedNodeId, readRememberedNode(storage()));
    if (pick === undefined) {
      return;
    }
    if (pick === null) {
      setSelectedNodeId('');
      return;
    }
    setSelectedNodeId(pick.id);
    writeRememberedNode(storage(), pick);
  }, [nodes, selectedNodeId]);

  const setConnectionFailure = (text: string) => {
    const { selectedNode: node, tunEnv: env } = S.current;
    setConnectionError(text);
    setConnectionStatus({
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

  const onSubmit = async (event?: FormEvent) => {
    event?.preventDefault();
    await exclusive('login', async () => {
      setLoginError('');
      setLoginLoading(true);
      try {
        const result = await api.Login(S.current.email, S.current.password);
        setSession(result);
        await refreshHome();
        setActivePage('home');
      } catch (error) {
        setLoginError(errorText(error) || '登录失败，请检查账号和密码。');
      } finally {
        setLoginLoading(false);
      }
    });
  };

  const onLogout = async () => {
    await exclusive('logout', async () => {
      if (S.current.proxyRunning) {
        await api.StopLocalProxy().catch(() => undefined);
      }
      if (S.current.tunRunning) {
        await api.Disconnect().catch(() => undefined);
      }
      await api.Logout().catch(() => undefined);
      setSession(null);
      setSnapshot(null);
      setProxyStatus(null);
      setTunStatus(null);
      setConnectionStatus(null);
      setActivePage('home');
      setSelectedNodeId('');
      setPendingConnectionState('');
      setConnectionError('');
      setConnectionNotice('');
      setTunTest(null);
      setNetworkRecovery(null);
      setProxyModeMessage('');
      setProxyModeError('');
      switchGuard.current = false;
      setSwitching(false);
      setSwitchMessage('');
      setSwitchTone('info');
      setProxyError('');
      setCopyMessage('');
      setProxyTest(null);
    });
  };

  const onHideToTray = () => {
    api.HideToTray().catch(() => undefined);
  };

  const connectSelectedNode = async () => {
    const s = S.current;
    if (!s.selectedNodeId) {
      setConnectionFailure('请选择一个可用线路。');
      return;
    }
    if (s.proxyRunning) {
      setConnectionFailure(LOCAL_PROXY_RUNNING_TEXT);
      return;
    }
    if (s.tunRunning) {
      setConnectionFailure('已连接，如需更换节点请先断开连接。');
      return;
    }
    if (s.tunEnv && !s.tunEnv.isAdmin) {
      setConnectionFailure(adminRequiredText());
      return;
    }
    if (s.tunEnv && !s.tunEnv.coreInstalled) {
      setConnectionFailure(coreMissingText());
      return;
    }
    setConnectionError('');
    setConnectionNotice('');
    setTunTest(null);
    setNetworkRecovery(null);
    setPendingConnectionState('connecting');
    try {
      const result = await api.Connect(s.selectedNodeId);
      setConnectionStatus(result);
      if (result?.test) {
        setTunTest(result.test);
      }
    } catch (error) {
      setConnectionFailure(connectionErrorText(error));
    }
    await refreshProxyStatus();
    await refreshTunStatus();
    setPendingConnectionState('');
  };

  const disconnectCurrent = async () => {
    const { view: current } = S.current;
    setConnectionError('');
    setConnectionNotice('');
    setProxyError('');
    setProxyTest(null);
    setTunTest(null);
    setNetworkRecovery(null);
    setPendingConnectionState('disconnecting');
    try {
      if (current.localProxyActive) {
        setProxyStatus(await api.StopLocalProxy());
      }
      if (current.tunActive || current.otherRunning) {
        setConnectionStatus(await api.Disconnect());
        setNetworkRecovery({ success: true, message: '已断开连接。如断开后网络异常，请点击恢复网络或重启电脑。' });
      }
      await refreshRuntimeStatus();
    } catch (error) {
      setConnectionFailure(errorText(error) || '断开连接失败，请稍后重试。');
      await refreshRuntimeStatus();
    }
    setPendingConnectionState('');
  };

  const onMainConnectionAction = async () => {
    const s = S.current;
    if (s.mainButtonDisabled) {
      return;
    }
    await exclusive('connection', async () => {
      const state = s.view.displayConnectionState;
      if (state === 'connected_tun' || state === 'connected_local' || s.view.connectionActive) {
        await disconnectCurrent();
      } else {
        await connectSelectedNode();
      }
    });
  };

  const onTestTun = async () => {
    await exclusive('tun-test', async () => {
      setTunTest(null);
      setTunLoading('test');
      try {
        setTunTest(await api.TestTunConnectivity());
      } catch (error) {
        setConnectionFailure(errorText(error) || 'TUN 连通性测试失败，请先连接后再测试。');
      } finally {
        setTunLoading('');
      }
    });
  };

  const onRecoverNetwork = async () => {
    await exclusive('recovery', async () => {
      setRecoveryLoading(true);
      try {
        setNetworkRecovery(await api.RecoverNetwork());
        await refreshRuntimeStatus();
      } catch (error) {
        setNetworkRecovery({ success: false, message: errorText(error) || '恢复网络失败，请重启电脑后重试。' });
      } finally {
        setRecoveryLoading(false);
      }
    });
  };

  const onChangeProxyMode = async (mode: ProxyMode) => {
    setProxyModeError('');
    setProxyModeMessage('');
    if (mode === S.current.proxyMode) {
      setProxyModeMessage('当前已是该代理模式。');
      return;
    }
    if (S.current.proxyModeSwitchDisabled) {
      setProxyModeError('请先断开连接后切换代理模式。');
      return;
    }
    await exclusive('proxy-mode', async () => {
      setProxyModeLoading(true);
      try {
        const now = await api.SetProxyMode(mode);
        setProxyMode(now === 'rule' ? 'rule' : 'global');
        setProxyModeMessage('代理模式已切换，下次连接生效。');
      } catch (error) {
        setProxyModeError(errorText(error) || '代理模式切换失败，请稍后重试。');
        await loadProxyMode();
      } finally {
        setProxyModeLoading(false);
      }
    });
  };

  const onSwitchNode = () => setActivePage('nodes');

  const applyNodeSelection = (id: string, notice = '') => {
    setSelectedNodeId(id);
    const node = S.current.nodes.find((n) => n.id === id);
    if (node) {
      writeRememberedNode(storage(), node);
    }
    setProxyError('');
    setProxyTest(null);
    setCopyMessage('');
    setTunTest(null);
    setNetworkRecovery(null);
    setConnectionError('');
    setConnectionNotice(notice);
  };

  const setStatus = (message: string, tone: SwitchTone) => {
    setSwitchMessage(message);
    setSwitchTone(tone);
  };

  const onSelectNode = async (id: string) => {
    const s = S.current;
    if (switchGuard.current || s.switching || s.pendingConnectionState !== '') {
      return;
    }
    const node = s.nodes.find((n) => n.id === id);
    if (!node || !node.enabled) {
      setStatus('当前线路暂不可用，请切换其他线路后重试。', 'danger');
      return;
    }
    if (!s.view.connectionActive) {
      applyNodeSelection(id);
      setStatus(`已选择「${node.name}」。`, 'success');
      return;
    }
    if (id === s.selectedNodeId) {
      setStatus('当前正在使用该节点。', 'info');
      return;
    }
    const local = s.view.localProxyActive;
    const stopTun = s.view.tunActive || s.view.otherRunning;
    switchGuard.current = true;
    setSwitching(true);
    setStatus(`正在切换到「${node.name}」，请稍候...`, 'info');
    setConnectionError('');
    setConnectionNotice('');
    setProxyError('');
    setProxyTest(null);
    setTunTest(null);
    setNetworkRecovery(null);
    setPendingConnectionState('disconnecting');
    try {
      if (local) {
        setProxyStatus(await api.StopLocalProxy());
      }
      if (stopTun) {
        setConnectionStatus(await api.Disconnect());
      }
      await refreshRuntimeStatus();
      applyNodeSelection(id);
      setStatus(`正在重新连接「${node.name}」...`, 'info');
      setPendingConnectionState('connecting');
      if (local) {
        setProxyStatus(await api.StartLocalProxy(id));
        await refreshTunStatus();
        await refreshConnectionStatus();
      } else {
        const result = await api.Connect(id);
        setConnectionStatus(result);
        if (result?.test) {
          setTunTest(result.test);
        }
        await refreshProxyStatus();
        await refreshTunStatus();
      }
      const done = `已切换到「${node.name}」。`;
      setConnectionError('');
      setConnectionNotice(done);
      setStatus(done, 'success');
    } catch (error) {
      setConnectionError(connectionErrorText(error));
      setConnectionNotice('');
      setStatus('切换失败，请返回首页重试；如仍显示已连接，请先断开连接。', 'danger');
      await refreshRuntimeStatus();
    } finally {
      setPendingConnectionState('');
      switchGuard.current = false;
      setSwitching(false);
    }
    await refreshRuntimeStatus();
  };

  // Starts or stops the local proxy. On failure the proxy's own state is read back, since the
  // call may have half happened.
  const switchLocalProxy = async (
    loading: 'start' | 'stop',
    call: () => Promise<LocalProxyStatus>,
    failure: string,
  ) => {
    setProxyError('');
    setProxyTest(null);
    setProxyLoading(loading);
    try {
      setProxyStatus(await call());
      await refreshTunStatus();
      await refreshConnectionStatus();
    } catch (error) {
      setProxyError(errorText(error) || failure);
      await refreshProxyStatus();
      await refreshConnectionStatus();
    } finally {
      setProxyLoading('');
    }
  };

  const onStartProxy = async () => {
    const s = S.current;
    if (!s.selectedNodeId) {
      setProxyError('请选择一个可用线路。');
      return;
    }
    if (s.tunRunning) {
      setProxyError('TUN 已连接，请先断开连接再启动本地代理。');
      return;
    }
    if (s.proxyRunning) {
      setProxyError('本地代理已启动，请先停止代理再重新启动。');
      return;
    }
    const nodeId = s.selectedNodeId;
    await exclusive('proxy-start', async () => {
      setConnectionError('');
      await switchLocalProxy('start', () => api.StartLocalProxy(nodeId), '本地代理启动失败，请切换线路后重试。');
    });
  };

  const onStopProxy = () =>
    exclusive('proxy-stop', () => switchLocalProxy('stop', () => api.StopLocalProxy(), '停止代理失败，请稍后重试。'));

  const onTestProxy = async () => {
    await exclusive('proxy-test', async () => {
      setProxyError('');
      setProxyTest(null);
      setProxyLoading('test');
      try {
        setProxyTest(await api.TestLocalProxy());
      } catch (error) {
        setProxyError(errorText(error) || '本地代理测试失败，请确认代理已启动。');
      } finally {
        setProxyLoading('');
      }
    });
  };

  const onOpenProxyTestBrowser = async () => {
    await exclusive('proxy-browser', async () => {
      setProxyError('');
      setProxyLoading('browser');
      try {
        await api.OpenProxyTestBrowser();
      } catch (error) {
        setProxyError(errorText(error) || '打开测试浏览器失败。');
      } finally {
        setProxyLoading('');
      }
    });
  };

  const onCopyProxyAddress = async (name: string, text: string) => {
    setProxyError('');
    try {
      await writeClipboard(text);
      setCopyMessage(`已复制 ${name} 代理地址`);
    } catch {
      setProxyError('复制失败，请手动选择代理地址。');
    }
  };

  return {
    // shell
    activePage,
    setActivePage,
    email,
    setEmail,
    password,
    setPassword,
    loginError,
    loginLoading,
    session,
    snapshot,
    productInfo,
    backendStatus,
    proxyStatus,
    tunStatus,
    tunEnv,
    connectionStatus,
    proxyRunning,
    tunRunning,
    loggedIn,
    onSubmit,
    onLogout,
    onHideToTray,
    onRefreshHome: refreshHome,
    // connection
    nodes,
    nodeGroups,
    selectedNodeId,
    selectedNode,
    pendingConnectionState,
    connectionError,
    connectionNotice,
    tunLoading,
    tunTest,
    networkRecovery,
    recoveryLoading,
    proxyMode,
    proxyModeLoading,
    proxyModeMessage,
    proxyModeError,
    view,
    texts,
    mainButtonDisabled,
    proxyModeSwitchDisabled,
    showNetworkRecovery,
    onMainConnectionAction,
    onTestTun,
    onRecoverNetwork,
    onChangeProxyMode,
    onSwitchNode,
    // nodes
    switching,
    switchMessage,
    switchTone,
    onSelectNode,
    onBack: () => setActivePage('home'),
    // local proxy
    proxyLoading,
    proxyError,
    proxyTest,
    copyMessage,
    onStartProxy,
    onStopProxy,
    onTestProxy,
    onOpenProxyTestBrowser,
    onCopyProxyAddress,
  };
}

export type Controller = ReturnType<typeof useAppController>;
