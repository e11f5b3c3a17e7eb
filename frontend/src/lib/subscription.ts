// Subscription figures shown on the home and account pages.
import type { Subscription } from './types';

type Figures = Pick<Subscription, 'usedBytes' | 'totalBytes' | 'remainingBytes' | 'expiredAt'>;

function percentOf(part: number | undefined, total: number | undefined): number {
  if (!total) {
    return 0;
  }
  const value = Math.round(((part ?? 0) / total) * 100);
  return Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
}

/** Used share of the traffic, whole percent in 0..100. */
export function usagePercent(sub: Partial<Figures> | null | undefined): number {
  return percentOf(sub?.usedBytes, sub?.totalBytes);
}

/** Remaining share of the traffic, whole percent in 0..100. */
export function availablePercent(sub: Partial<Figures> | null | undefined): number {
  return percentOf(sub?.remainingBytes, sub?.totalBytes);
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** The expiry as a local date such as 2026/03/07, or "未提供". */
export function expiryDateText(sub: Partial<Figures> | null | undefined): string {
  const at = sub?.expiredAt ?? 0;
  if (!(at > 0)) {
    return '未提供';
  }
  return new Date(at * 1000).toLocaleDateString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  });
}

/** Whole days left (a started day counts), "已过期", or "未知". */
export function remainingTimeText(sub: Partial<Figures> | null | undefined, now: number = Date.now()): string {
  const at = sub?.expiredAt ?? 0;
  if (!(at > 0)) {
    return '未知';
  }
  const left = at * 1000 - now;
  if (left <= 0) {
    return '已过期';
  }
  return `${Math.ceil(left / DAY_MS)} 天`;
}
