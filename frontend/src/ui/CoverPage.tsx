import type { ReactNode } from 'react';

/** A cream layer over the whole window holding one centred column of at most 32 rem. */
export function CoverPage({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <div className="cover-page" aria-label={label}>
      <div className="cover-page__column">{children}</div>
    </div>
  );
}
