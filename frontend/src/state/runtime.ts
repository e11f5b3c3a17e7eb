// The four runtime statuses of the back end, their refreshers and the poll while signed in.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { Dispatch, SetStateAction } from 'react';
import * as api from '../lib/bridge';
import type { ConnectionStatus, LocalProxyStatus, TunEnvironmentStatus, TunProxyStatus } from '../lib/types';

export const STATUS_POLL_MS = 3000;

/** True when two records from the bridge hold the same members and values. */
export function sameRecord(a: unknown, b: unknown): boolean {
  return a === b || (a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b));
}

// Stores the call's answer, or none when it fails. An answer that says what the stored one says
// keeps the stored object, so an idle poll renders nothing.
async function refreshInto<T>(fetch: () => Promise<T>, store: Dispatch<SetStateAction<T | null>>): Promise<void> {
  let next: T | null;
  try {
    next = await fetch();
  } catch {
    next = null;
  }
  store((current) => (sameRecord(current, next) ? current : next));
}

export function useRuntimeStatus() {
  const [proxyStatus, setProxyStatus] = useState<LocalProxyStatus | null>(null);
  const [tunStatus, setTunStatus] = useState<TunProxyStatus | null>(null);
  const [tunEnv, setTunEnv] = useState<TunEnvironmentStatus | null>(null);
  const [connectionStatus, setConnectionStatus] = useState<ConnectionStatus | null>(null);

  const refreshProxyStatus = useCallback(() => refreshInto(api.LocalProxyStatus, setProxyStatus), []);
  const refreshTunEnvironment = useCallback(() => refreshInto(api.TunEnvironmentStatus, setTunEnv), []);
  const refreshTunStatus = useCallback(() => refreshInto(api.TunProxyStatus, setTunStatus), []);
  const refreshConnectionStatus = useCallback(() => refreshInto(api.ConnectionStatus, setConnectionStatus), []);
  const refreshRuntimeStatus = useCallback(async () => {
    await Promise.all([refreshProxyStatus(), refreshTunEnvironment(), refreshTunStatus(), refreshConnectionStatus()]);
  }, [refreshProxyStatus, refreshTunEnvironment, refreshTunStatus, refreshConnectionStatus]);

  // Sign-out forgets what ran; the TUN environment stays, as it belongs to the machine.
  const clear = useCallback(() => {
    setProxyStatus(null);
    setTunStatus(null);
    setConnectionStatus(null);
  }, []);

  return useMemo(
    () => ({
      proxyStatus,
      tunStatus,
      tunEnv,
      connectionStatus,
      proxyRunning: proxyStatus?.running === true,
      tunRunning: tunStatus?.running === true,
      setProxyStatus,
      setConnectionStatus,
      refreshProxyStatus,
      refreshTunStatus,
      refreshConnectionStatus,
      refreshRuntimeStatus,
      clear,
    }),
    [
      proxyStatus,
      tunStatus,
      tunEnv,
      connectionStatus,
      refreshProxyStatus,
      refreshTunStatus,
      refreshConnectionStatus,
      refreshRuntimeStatus,
      clear,
    ],
  );
}

export type Runtime = ReturnType<typeof useRuntimeStatus>;

/** Polls the four statuses every 3 s for exactly as long as someone is signed in. */
export function useStatusPoll(loggedIn: boolean, refresh: () => Promise<void>): void {
  useEffect(() => {
    if (!loggedIn) {
      return undefined;
    }
    const timer = window.setInterval(() => void refresh(), STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [loggedIn, refresh]);
}
