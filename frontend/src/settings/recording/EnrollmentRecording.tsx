// The capture of the therapist's voice: the script or free prompt, the timer and the level.

import { formatClock } from '../../api/format';
import { ENROLLMENT_MIN_SECONDS, enrollmentCanSave } from '../rules';

const ENROLLMENT_SCRIPT =
  "Hi — this is a quick voice setup so Tessarine can recognize me during sessions. I'll just talk for a little while in my normal voice, the way I'd speak with a client. Today's a fairly ordinary day — a few sessions back to back, and I'm looking forward to a quiet coffee in between. I'm not trying to sound formal or careful; I just want it to sound like me, relaxed and natural, the way I really talk.";
const ENROLLMENT_FREE_PROMPT =
  "Talk naturally for about 25–30 seconds, as if describing your day to a colleague — what you did this morning, what's on your schedule, and what you're looking forward to. Use your normal session voice; there are no right answers.";

/** The card shown while the therapist's voice is being captured. */
export function EnrollmentRecording({
  seconds,
  level,
  mode,
  onMode,
  onSave,
  onCancel,
}: {
  seconds: number;
  level: number;
  mode: 'script' | 'free';
  onMode(mode: 'script' | 'free'): void;
  onSave(): void;
  onCancel(): void;
}) {
  const canSave = enrollmentCanSave(seconds);
  return (
    <div className="settings-row enrollment">
      <div className="settings-row--split enrollment__head">
        <p className="choice-row__label">
          {mode === 'script' ? 'Read this aloud in your natural voice' : 'Talk naturally — about 25–30 seconds'}
        </p>
        <span className="mono accent enrollment__timer">{formatClock(seconds)}</span>
      </div>
      <div className="switch" role="group" aria-label="Enrollment mode">
        {(['script', 'free'] as const).map((m) => (
          <button
            key={m}
            type="button"
            className={m === mode ? 'switch__option is-selected' : 'switch__option'}
            aria-pressed={m === mode}
            onClick={() => onMode(m)}
          >
            {m === 'script' ? 'Read a script' : 'Speak freely'}
          </button>
        ))}
      </div>
      {mode === 'script' ? (
        <p className="enrollment__script">{ENROLLMENT_SCRIPT}</p>
      ) : (
        <p className="enrollment__prompt small">{ENROLLMENT_FREE_PROMPT}</p>
      )}
      <div className="enrollment__level" aria-hidden="true">
        <div className="enrollment__level-fill" style={{ width: `${Math.min(100, Math.max(0, Math.round(level * 100)))}%` }} />
      </div>
      <div className="settings-row--split">
        <div className="inline-actions">
          <button type="button" className="button button--primary button--small" disabled={!canSave} onClick={onSave}>
            Stop &amp; Save
          </button>
          <button type="button" className="button button--secondary button--small" onClick={onCancel}>
            Cancel
          </button>
        </div>
        {!canSave && <span className="small muted">Keep speaking… {ENROLLMENT_MIN_SECONDS - seconds}s</span>}
      </div>
      <p className="small muted enrollment__note">
        Use the mic and room you actually use for sessions, about an arm&apos;s length away. Speak continuously in your normal
        voice — a quiet room is best, but a little background is fine. Re-record this if you later switch to a different mic
        or room.
      </p>
    </div>
  );
}
