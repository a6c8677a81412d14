// The auto-stop clock of a recording started from the panel: a warning two minutes before the
// limit (only for limits of three minutes or more) and one stop at the limit.

export const WARNING_LEAD_SEC = 120;
export const WARNING_MIN_LIMIT_SEC = 180;
export const EXTENSION_MINUTES = [5, 10, 15, 20, 25] as const;

/**
 * The limit in seconds: the patient's own minutes when set (0 means off), else the setting's
 * text read from its leading digits; none when neither gives a positive number of minutes.
 */
export function autoStopLimit(patientMinutes: number | null | undefined, setting: string | null | undefined): number | null {
  if (patientMinutes != null) return patientMinutes > 0 ? patientMinutes * 60 : null;
  const minutes = Number.parseInt((setting ?? '').trim(), 10);
  return Number.isFinite(minutes) && minutes > 0 ? minutes * 60 : null;
}

export type AutoStopStep = 'warn' | 'stop' | null;

export class AutoStopClock {
  limit: number | null;
  warned = false;
  fired = false;

  constructor(limit: number | null = null) {
    this.limit = limit;
  }

  /** What the elapsed time calls for now; each of the two happens once per limit. */
  tick(elapsed: number): AutoStopStep {
    if (this.limit === null) return null;
    if (
      this.limit >= WARNING_MIN_LIMIT_SEC &&
      elapsed >= this.limit - WARNING_LEAD_SEC &&
      elapsed < this.limit &&
      !this.warned
    ) {
      this.warned = true;
      return 'warn';
    }
    if (elapsed >= this.limit && !this.fired) {
      this.fired = true;
      return 'stop';
    }
    return null;
  }

  /** "+n min": the limit moves, and a new warning comes before the new limit. */
  extend(minutes: number): void {
    if (this.limit !== null) this.limit += minutes * 60;
    this.warned = false;
  }

  /** Claims the one stop (for "End recording now"); false when it was already made. */
  claimStop(): boolean {
    if (this.fired) return false;
    this.fired = true;
    return true;
  }

  /** A stop that failed is tried again at the next tick instead of being given up. */
  stopFailed(): void {
    this.fired = false;
  }
}
