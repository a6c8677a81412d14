import { sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { durationWarning, effectiveCptCode, lookupCpt, sessionMinutes, warningText } from '../billing/catalog';
import { CptCodePicker } from '../billing/CptCodePicker';
import { useCptDefaults } from '../billing/defaults';
import { TEXT } from '../texts';
import { useBusyAction } from '../ui/busy';
import { ErrorLine } from '../ui/ErrorLine';

/**
 * A session's billing code on its row. Choosing "the default for this session type" clears
 * the session's own code, so the session follows the practice default, also a later one.
 */
export function SessionCptPicker({ session, onChange }: { session: Session; onChange(session: Session): void }) {
  const defaults = useCptDefaults();
  const { busy: saving, error, run } = useBusyAction();

  const effective = effectiveCptCode(session.cpt_code, session.session_type, defaults);
  const typeDefault = effectiveCptCode(null, session.session_type, defaults);
  const warning = durationWarning(effective, sessionMinutes(session));

  const choose = async (code: string | null) => {
    const stored = session.cpt_code?.trim() || null;
    if (code === null ? stored === null : code === stored) return;
    await run(async () => onChange(await sessionsApi.setSessionCpt(session.id, code)));
  };

  return (
    <div className="session-cpt">
      <div className="session-cpt__row">
        <span className="small muted">{TEXT.cptLabel}</span>
        {session.status === 'finalized' ? (
          <span className="session-cpt__readonly small" title={TEXT.cptFinalizedTooltip}>
            {effective ? (
              <>
                <span className="mono accent">{effective}</span> {lookupCpt(effective)?.label ?? TEXT.cptNotInCatalog}
              </>
            ) : (
              TEXT.cptNone
            )}
            <span className="tag tag--small">{TEXT.finalizedTag}</span>
          </span>
        ) : (
          <CptCodePicker
            compact
            allowDefault
            value={effective}
            isOverride={effective !== null && effective !== typeDefault}
            disabled={saving}
            onChange={(code) => void choose(code)}
          />
        )}
      </div>
      {warning && <p className="small warning-text">{warningText(warning)}</p>}
      <ErrorLine text={error} />
    </div>
  );
}
