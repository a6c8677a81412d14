// What the recording view shows of the far end (the other side of a telehealth call), by the
// capture status that the start of the recording answered.

import type { LoopbackStatus } from '../api/records';

export type FarEndRow =
  | { kind: 'none' }
  | { kind: 'active' }
  | { kind: 'speakers' }
  | { kind: 'warning'; advice: 'setting-off' | 'start-failed' | null };

export function farEndRow(status: LoopbackStatus | string | null | undefined): FarEndRow {
  switch (status) {
    case 'active':
      return { kind: 'active' };
    case 'speakers-fallback':
      return { kind: 'speakers' };
    case 'not-telehealth':
    case null:
    case undefined:
      return { kind: 'none' };
    case 'setting-off':
    case 'start-failed':
      return { kind: 'warning', advice: status };
    default:
      return { kind: 'warning', advice: null };
  }
}

/** The far-end dot pulses while the far end is heard above this level. */
export const FAR_END_HEARD = 0.005;
