// The four runtime statuses of the back end, their refreshers, the host's pushes and the safety
// poll while signed in. The host pushes all four whenever the back end changes them; the poll
// asks for all four in one call, passing the revision of the records it shows, and the back end
// answers "unchanged" while nothing changed.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Dispatch, SetStateAction } from 'react';
import * as api from '../lib/bridge';
import type {
  ConnectionStatus,
  LocalProxyStatus,
  RuntimeStatus,
  TunEnvironmentStatus,
  TunProxyStatus,
} from '../lib/types';

// The host pushes every change the back end makes to a connection, so the poll is only a safety
// net: for a push lost while a page was being built, and for the machine's own facts (the core
// file, administrator rights) that change without the back end's doing. Every 30 s costs a
// tenth of the wake-ups of the old 3 s poll and still corrects a lost push within half a minute.
export const STATUS_POLL_MS = 30000;

/** True when two records from the bridge hold the same members and values. */
export function sameRecord(a: unknown, b: unknown): boolean {
  return a === b || (a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b));
}

// Stores a record unless it says what the stored one says, so an idle poll renders nothing.
function storeIfNew<T>(store: Dispatch<SetStateAction<T | null>>, next: T | null): void {
  store((current) => (sameRecord(current, next) ? current : next));
}

// Stores the call's answer, or none when it fails.
async function refreshInto<T>(fetch: () => Promise<T>, store: Dispatch<SetStateAction<T | null>>): Promise<void> {
  let next: T | null;
  try {
    next = await fetch();
  } catch {
    next = null;
  }
  storeIfNew(store, next);
}

export function useRuntimeStatus() {
  const [proxyStatus, storeProxyStatus] = useState<LocalProxyStatus | null>(null);
  const [tunStatus, storeTunStatus] = useState<TunProxyStatus | null>(null);
  const [tunEnv, storeTunEnv] = useState<TunEnvironmentStatus | null>(null);
  const [connectionStatus, storeConnectionStatus] = useState<ConnectionStatus | null>(null);
  // The revision of the combined answer whose records the page shows; empty once the page has
  // set a record by other means, so that the next poll brings all four again.
  const revision = useRef('');
  // Counts the pushes applied: a poll answer asked for before the latest push may be older than
  // what the push showed, so it is dropped.
  const pushes = useRef(0);

  const forget = useCallback(() => {
    revision.current = '';
  }, []);

  const setProxyStatus = useCallback(
    (value: LocalProxyStatus | null) => {
      forget();
      storeProxyStatus(value);
    },
    [forget],
  );
  const setConnectionStatus = useCallback(
    (value: ConnectionStatus | null) => {
      forget();
      storeConnectionStatus(value);
    },
    [forget],
  );
  const refreshProxyStatus = useCallback(() => {
    forget();
    return refreshInto(api.LocalProxyStatus, storeProxyStatus);
  }, [forget]);
  const refreshTunStatus = useCallback(() => {
    forget();
    return refreshInto(api.TunProxyStatus, storeTunStatus);
  }, [forget]);
  const refreshConnectionStatus = useCallback(() => {
    forget();
    return refreshInto(api.ConnectionStatus, storeConnectionStatus);
  }, [forget]);
  // Shows the four records of one answer (none of a failed call) under its revision.
  const applyStatus = useCallback((answer: RuntimeStatus | null) => {
    revision.current = answer?.revision ?? '';
    storeIfNew(storeProxyStatus, answer?.localProxy ?? null);
    storeIfNew(storeTunEnv, answer?.tunEnvironment ?? null);
    storeIfNew(storeTunStatus, answer?.tunProxy ?? null);
    storeIfNew(storeConnectionStatus, answer?.connection ?? null);
  }, []);
  // All four in one call; an answer of "unchanged" touches no state at all. A failed call
  // stores none of the four, as four failed calls did.
  const refreshRuntimeStatus = useCallback(async () => {
    const pushesBefore = pushes.current;
    let answer: RuntimeStatus | null;
    try {
      answer = await api.RuntimeStatus(revision.current);
    } catch {
      answer = null;
    }
    if (answer?.unchanged === true || pushes.current !== pushesBefore) {
      return;
    }
    applyStatus(answer);
  }, [applyStatus]);
  // A set the host pushed, applied exactly as a poll's answer.
  const applyPush = useCallback(
    (set: RuntimeStatus) => {
      if (set.unchanged === true) {
        return;
      }
      pushes.current += 1;
      applyStatus(set);
    },
    [applyStatus],
  );

  // Sign-out forgets what ran; the TUN environment stays, as it belongs to the machine.
  const clear = useCallback(() => {
    forget();
    storeProxyStatus(null);
    storeTunStatus(null);
    storeConnectionStatus(null);
  }, [forget]);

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
      applyPush,
      clear,
    }),
    [
      proxyStatus,
      tunStatus,
      tunEnv,
      connectionStatus,
      setProxyStatus,
      setConnectionStatus,
      refreshProxyStatus,
      refreshTunStatus,
      refreshConnectionStatus,
      refreshRuntimeStatus,
      applyPush,
      clear,
    ],
  );
}

export type Runtime = ReturnType<typeof useRuntimeStatus>;

/**
 * For exactly as long as someone is signed in: applies every status set the host pushes, and
 * polls the four statuses every 30 s as a safety net.
 */
export function useStatusPoll(
  loggedIn: boolean,
  refresh: () => Promise<void>,
  applyPush: (set: RuntimeStatus) => void,
): void {
  useEffect(() => {
    if (!loggedIn) {
      return undefined;
    }
    const stop = api.onStatusPush(applyPush);
    const timer = window.setInterval(() => void refresh(), STATUS_POLL_MS);
    return () => {
      stop();
      window.clearInterval(timer);
    };
  }, [loggedIn, refresh, applyPush]);
}
