// Node latency rules: the card's label and colour, and the order by latency.
import facts from '../contract/facts.json';
import type { NodeLatency, VpnNode } from './types';

export type LatencyTone = 'fast' | 'fair' | 'slow' | 'bad';
export type LatencyOutcome = 'ok' | 'timeout' | 'failed' | 'unsupported';

/** What a result says: a time, a time-out, a failure or a node the client cannot test. */
export function latencyOutcome(result: NodeLatency): LatencyOutcome {
  if (result.success) {
    return 'ok';
  }
  if (result.message === facts.latency.timeout) {
    return 'timeout';
  }
  // Anything else unsuccessful that is not a failed test is the draft's refusal of the node.
  return result.message.startsWith(facts.latency.failurePrefix) ? 'failed' : 'unsupported';
}

const LABELS: Record<Exclude<LatencyOutcome, 'ok'>, string> = {
  timeout: '超时',
  failed: '失败',
  unsupported: '不支持',
};

/** "123 ms", "超时", "失败" or "不支持". */
export function latencyLabel(result: NodeLatency): string {
  const outcome = latencyOutcome(result);
  return outcome === 'ok' ? `${result.durationMs} ms` : LABELS[outcome];
}

/** Green under 250 ms, neutral up to 400 ms, amber above, red for every failure. */
export function latencyTone(result: NodeLatency): LatencyTone {
  if (!result.success) {
    return 'bad';
  }
  if (result.durationMs < 250) {
    return 'fast';
  }
  return result.durationMs <= 400 ? 'fair' : 'slow';
}

// Measured nodes first by time, then the untested ones, then every failure; ties keep list order.
function rank(result: NodeLatency | undefined): number {
  if (!result) {
    return Number.MAX_SAFE_INTEGER - 1;
  }
  return result.success ? result.durationMs : Number.MAX_SAFE_INTEGER;
}

/** The nodes ordered by latency, failures last; the sort is stable. */
export function sortByLatency(nodes: VpnNode[], results: ReadonlyMap<string, NodeLatency>): VpnNode[] {
  return nodes
    .map((node, index) => ({ node, index, rank: rank(results.get(node.id)) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map(({ node }) => node);
}

/**
 * `next` with the pinned node kept where it stood in `previous` (the card under the pointer
 * must not move away from it); the others keep their order around it.
 */
export function keepPinned<T extends { id: string }>(next: T[], previous: readonly string[], pinned: string): T[] {
  const at = previous.indexOf(pinned);
  const item = next.find((n) => n.id === pinned);
  if (at < 0 || !item) {
    return next;
  }
  const rest = next.filter((n) => n.id !== pinned);
  rest.splice(Math.min(at, rest.length), 0, item);
  return rest;
}
