// Every node's latency: the run the page starts without waiting for it, followed every 500 ms
// until the back end says it has ended, and the sort-by-latency switch of the node page.
import { useCallback, useState } from 'react';
import * as api from '../lib/bridge';
import { errorText } from '../lib/text';
import type { NodeLatencies, NodeLatency } from '../lib/types';
import { useExclusive } from './actions';

export const LATENCY_POLL_MS = 500;

const byId = (results: NodeLatency[]) => new Map(results.map((r) => [r.id, r]));
const wait = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export function useNodeLatency() {
  const exclusive = useExclusive();
  const [latencies, setLatencies] = useState<ReadonlyMap<string, NodeLatency>>(() => new Map());
  const [latencyRunning, setLatencyRunning] = useState(false);
  const [latencyError, setLatencyError] = useState('');
  const [sortByLatency, setSortByLatency] = useState(false);

  /** Shows the results the back end still keeps (a run of the last 30 minutes). */
  const loadLatencies = useCallback(async () => {
    try {
      const answer = await api.NodeLatencies();
      setLatencies(byId(answer.results));
      if (answer.running) {
        setLatencyRunning(true);
      }
    } catch {
      // Nothing kept to show.
    }
  }, []);

  const onTestAllLatencies = () =>
    exclusive('latency', async () => {
      setLatencyRunning(true);
      setLatencyError('');
      setLatencies(new Map());
      let answered = false;
      const run = api.TestNodeLatencies('').then(
        (results) => setLatencies(byId(results)),
        (error: unknown) => setLatencyError(errorText(error)),
      );
      void run.finally(() => {
        answered = true;
      });
      // Until the call answers, a poll that sees no run is older than the run: it is skipped.
      for (;;) {
        await wait(LATENCY_POLL_MS);
        const answer: NodeLatencies | null = await api.NodeLatencies().catch(() => null);
        if (answer && (answer.running || !answered)) {
          if (answer.running) {
            setLatencies(byId(answer.results));
          }
          continue;
        }
        if (answered) {
          break;
        }
      }
      await run;
      setLatencyRunning(false);
    });

  return {
    latencies,
    latencyRunning,
    latencyError,
    sortByLatency,
    setSortByLatency,
    loadLatencies,
    onTestAllLatencies,
    resetLatencies: () => {
      setLatencies(new Map());
      setLatencyError('');
      setSortByLatency(false);
    },
  };
}

export type NodeLatencyState = ReturnType<typeof useNodeLatency>;
