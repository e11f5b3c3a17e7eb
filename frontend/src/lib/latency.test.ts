import { describe, expect, it } from 'vitest';
import facts from '../contract/facts.json';
import { makeNode } from '../test/fakeBridge';
import { keepPinned, latencyLabel, latencyTone, sortByLatency } from './latency';
import type { NodeLatency } from './types';

const result = (id: string, extra: Partial<NodeLatency> = {}): NodeLatency => ({
  id,
  durationMs: 0,
  success: false,
  message: '',
  testedAt: '2026-12-18T10:00:00+08:00',
  ...extra,
});
const ok = (id: string, ms: number) => result(id, { success: true, durationMs: ms, message: '测速成功' });
const timedOut = (id: string) => result(id, { message: facts.latency.timeout });
const failed = (id: string) => result(id, { message: `${facts.latency.failurePrefix}connection refused` });
const refused = (id: string) => result(id, { message: '该线路使用 kcp 传输方式，当前无法连接，请切换其他线路' });

describe('a card’s latency', () => {
  it.each<[string, NodeLatency, string, string]>([
    ['a fast node', ok('a', 249), '249 ms', 'fast'],
    ['at 250 ms', ok('a', 250), '250 ms', 'fair'],
    ['at 400 ms', ok('a', 400), '400 ms', 'fair'],
    ['a slow node', ok('a', 401), '401 ms', 'slow'],
    ['a time-out', timedOut('a'), '超时', 'bad'],
    ['a failure', failed('a'), '失败', 'bad'],
    ['a node the client refuses', refused('a'), '不支持', 'bad'],
  ])('%s', (_name, r, label, tone) => {
    expect(latencyLabel(r)).toBe(label);
    expect(latencyTone(r)).toBe(tone);
  });
});

describe('order by latency', () => {
  const nodes = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => makeNode(id, '稳定线路'));
  const results = new Map(
    [ok('a', 300), timedOut('b'), ok('c', 80), refused('d'), ok('f', 80)].map((r) => [r.id, r] as const),
  );

  it('puts measured nodes first by time (ties in list order), the untested next, failures last', () => {
    expect(sortByLatency(nodes, results).map((n) => n.id)).toEqual(['c', 'f', 'a', 'e', 'b', 'd']);
  });

  it('keeps the card under the pointer where it was shown', () => {
    const sorted = sortByLatency(nodes, results);
    expect(keepPinned(sorted, ['a', 'b', 'c', 'd', 'e', 'f'], 'b').map((n) => n.id)).toEqual([
      'c',
      'b',
      'f',
      'a',
      'e',
      'd',
    ]);
    // Nothing pinned, or a pinned card no longer shown: the sorted order as it is.
    expect(keepPinned(sorted, ['a', 'b'], '').map((n) => n.id)).toEqual(sorted.map((n) => n.id));
    expect(keepPinned(sorted, ['x'], 'x').map((n) => n.id)).toEqual(sorted.map((n) => n.id));
  });
});
