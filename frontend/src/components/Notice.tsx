import type { ReactNode } from 'react';

export type Tone = 'success' | 'warning' | 'danger';

/** One line of feedback in the success, warning or danger colours. */
export function Notice({ tone, children, className }: { tone: Tone; children: ReactNode; className?: string }) {
  return (
    <div
      className={['notice', `is-${tone}`, className].filter(Boolean).join(' ')}
      role={tone === 'danger' ? 'alert' : 'status'}
    >
      {children}
    </div>
  );
}
