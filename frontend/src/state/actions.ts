// The two shapes every page action shares: a synchronous guard against starting twice, and the
// busy flag around one call with its failure path.
import { useLayoutEffect, useRef } from 'react';

/**
 * Returns `exclusive(key, work)`: runs `work` as the action `key` unless that action is running
 * already, and releases the guard however the work ends. The guard is synchronous, so a double
 * click before the next render starts nothing twice.
 */
export function useExclusive() {
  const busy = useRef(new Set<string>());
  return async (key: string, work: () => Promise<void>): Promise<void> => {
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
}

/**
 * Sets the busy flag, runs `work`, hands a failure to `failed` (awaited, so a read-back it makes
 * lands before the flag clears), and clears the flag in every case.
 */
export async function whileBusy(
  busy: (on: boolean) => void,
  work: () => Promise<void>,
  failed: (error: unknown) => void | Promise<void>,
): Promise<void> {
  busy(true);
  try {
    await work();
  } catch (error) {
    await failed(error);
  } finally {
    busy(false);
  }
}

/**
 * A ref that holds the value of the last committed render, for decisions taken after an await.
 * It is written after the commit, never during render.
 */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
