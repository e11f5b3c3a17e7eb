import { describe, expect, it } from 'vitest';
import { availablePercent, expiryDateText, remainingTimeText, usagePercent } from './subscription';

describe('usagePercent and availablePercent', () => {
  it.each([
    ['no subscription', null, 0, 0],
    ['total of zero', { usedBytes: 10, totalBytes: 0, remainingBytes: 0 }, 0, 0],
    ['a quarter used', { usedBytes: 25, totalBytes: 100, remainingBytes: 75 }, 25, 75],
    ['rounds to nearest', { usedBytes: 1, totalBytes: 3, remainingBytes: 2 }, 33, 67],
    ['used above total clamps', { usedBytes: 150, totalBytes: 100, remainingBytes: 0 }, 100, 0],
    ['negative clamps to zero', { usedBytes: -5, totalBytes: 100, remainingBytes: 105 }, 0, 100],
    ['missing used counts as zero', { totalBytes: 100, remainingBytes: 100 }, 0, 100],
  ])('%s', (_name, sub, used, available) => {
    expect(usagePercent(sub)).toBe(used);
    expect(availablePercent(sub)).toBe(available);
  });
});

describe('expiryDateText', () => {
  const localNoon = (y: number, m: number, d: number) => Math.floor(new Date(y, m - 1, d, 12).getTime() / 1000);
  it.each([
    ['missing', {}, '未提供'],
    ['zero', { expiredAt: 0 }, '未提供'],
    ['negative', { expiredAt: -1 }, '未提供'],
    ['padded month and day', { expiredAt: localNoon(2026, 3, 7) }, '2026/03/07'],
    ['end of year', { expiredAt: localNoon(2025, 12, 31) }, '2025/12/31'],
  ])('%s', (_name, sub, expected) => {
    expect(expiryDateText(sub)).toBe(expected);
  });
});

describe('remainingTimeText', () => {
  const now = Date.UTC(2026, 0, 1, 0, 0, 0);
  const at = (offsetMs: number) => ({ expiredAt: (now + offsetMs) / 1000 });
  const HOUR = 3600 * 1000;
  it.each([
    ['missing', {}, '未知'],
    ['zero', { expiredAt: 0 }, '未知'],
    ['past', at(-HOUR), '已过期'],
    ['exactly now', at(0), '已过期'],
    ['one second left counts as a day', at(1000), '1 天'],
    ['30 hours left', at(30 * HOUR), '2 天'],
    ['exactly one day', at(24 * HOUR), '1 天'],
    ['ten days and a bit', at(240 * HOUR + 1000), '11 天'],
  ])('%s', (_name, sub, expected) => {
    expect(remainingTimeText(sub, now)).toBe(expected);
  });
});
