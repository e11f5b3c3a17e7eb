// The page's state, composed from one hook per concern and offered through one context per
// concern, so that each component reads only the concern it shows.
import { createContext, useContext, useEffect, useRef, type Context, type ReactNode } from 'react';
import * as api from '../lib/bridge';
import { useExclusive } from './actions';
import { useConnection, useConnectionStore, type Connection } from './connection';
import { useLocalProxy, type LocalProxy } from './localProxy';
import { useNodeChoice, type NodeChoice } from './nodeChoice';
import { useNodeLatency, type NodeLatencyState } from './nodeLatency';
import { useNodeSwitch, type NodeSwitch } from './nodeSwitch';
import { useProxyMode, type ProxyModeState } from './proxyMode';
import { useRuntimeStatus, useStatusPoll, type Runtime } from './runtime';
import { useSession, type SessionState } from './session';

type Session = SessionState & { onLogout: () => Promise<void> };
type Nodes = NodeChoice & NodeSwitch & NodeLatencyState;

const SessionContext = createContext<Session | null>(null);
const RuntimeContext = createContext<Runtime | null>(null);
const NodesContext = createContext<Nodes | null>(null);
const ConnectionContext = createContext<Connection | null>(null);
const ProxyModeContext = createContext<ProxyModeState | null>(null);
const LocalProxyContext = createContext<LocalProxy | null>(null);

export function AppStateProvider({ children }: { children: ReactNode }) {
  const runtime = useRuntimeStatus();
  const session = useSession(runtime.refreshRuntimeStatus);
  useStatusPoll(session.loggedIn, runtime.refreshRuntimeStatus, runtime.applyPush);
  const choice = useNodeChoice(session.snapshot);
  const connectionStore = useConnectionStore(runtime, choice.selectedNode);
  const localProxy = useLocalProxy({
    runtime,
    selectedNodeId: choice.selectedNodeId,
    clearConnectionError: () => connectionStore.setConnectionError(''),
  });
  const nodeSwitch = useNodeSwitch({
    runtime,
    choice,
    connection: connectionStore,
    clearProxyLines: localProxy.clearLines,
  });
  const nodeLatency = useNodeLatency();
  const connection = useConnection({
    runtime,
    state: connectionStore,
    selectedNodeId: choice.selectedNodeId,
    switching: nodeSwitch.switching,
    clearProxyLines: localProxy.clearLines,
  });
  const proxyMode = useProxyMode(
    connection.view.connectionActive || connection.pendingConnectionState !== '' || nodeSwitch.switching,
  );
  const exclusive = useExclusive();

  // Start-up: issued once, in this order, without waiting for one another.
  const started = useRef(false);
  const { start } = session;
  const { loadProxyMode } = proxyMode;
  const { refreshRuntimeStatus } = runtime;
  useEffect(() => {
    if (started.current) {
      return;
    }
    started.current = true;
    start();
    void loadProxyMode();
    void refreshRuntimeStatus();
  }, [start, loadProxyMode, refreshRuntimeStatus]);

  // Sign-out stops what runs (failures ignored), then returns every concern to its signed-out
  // state. The form's texts, the product record, the TUN environment, the proxy mode and the
  // remembered node stay.
  const onLogout = () =>
    exclusive('logout', async () => {
      if (runtime.proxyRunning) {
        await api.StopLocalProxy().catch(() => undefined);
      }
      if (runtime.tunRunning) {
        await api.Disconnect().catch(() => undefined);
      }
      await api.Logout().catch(() => undefined);
      session.end();
      runtime.clear();
      choice.reset();
      connectionStore.reset();
      proxyMode.resetLines();
      nodeSwitch.reset();
      nodeLatency.resetLatencies();
      localProxy.clearLines(true);
    });

  return (
    <SessionContext.Provider value={{ ...session, onLogout }}>
      <RuntimeContext.Provider value={runtime}>
        <NodesContext.Provider value={{ ...choice, ...nodeSwitch, ...nodeLatency }}>
          <ConnectionContext.Provider value={connection}>
            <ProxyModeContext.Provider value={proxyMode}>
              <LocalProxyContext.Provider value={localProxy}>{children}</LocalProxyContext.Provider>
            </ProxyModeContext.Provider>
          </ConnectionContext.Provider>
        </NodesContext.Provider>
      </RuntimeContext.Provider>
    </SessionContext.Provider>
  );
}

function useRequired<T>(context: Context<T | null>, name: string): T {
  const value = useContext(context);
  if (value === null) {
    throw new Error(`${name} is read outside AppStateProvider`);
  }
  return value;
}

/** The shell: page shown, sign-in form, session, snapshot, product record, status line. */
export const useSessionContext = () => useRequired(SessionContext, 'session');
/** The four runtime statuses and whether the local proxy or TUN runs. */
export const useRuntimeContext = () => useRequired(RuntimeContext, 'runtime status');
/** The node list, the selected node, the node page's switch and every node's latency. */
export const useNodesContext = () => useRequired(NodesContext, 'nodes');
/** The one-click connection's display state, lines and actions. */
export const useConnectionContext = () => useRequired(ConnectionContext, 'connection');
/** The proxy mode card. */
export const useProxyModeContext = () => useRequired(ProxyModeContext, 'proxy mode');
/** The local proxy panel. */
export const useLocalProxyContext = () => useRequired(LocalProxyContext, 'local proxy');
