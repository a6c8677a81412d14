import type { Patient } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { usePrivacy } from '../providers/privacy';
import { Link, useLocation } from '../router/router';
import { TEXT } from '../texts';
import { formatShortDate, parseLocalDate } from '../ui/dates';

export function patientPath(id: string): string {
  return `/patients/${encodeURIComponent(id)}`;
}

/** "b. Mar 5, 1990"; a stored text that is no calendar day is shown as it is. */
function bornLine(dob: string): string {
  const date = parseLocalDate(dob);
  return `${TEXT.bornPrefix}${date ? formatShortDate(date) : dob}`;
}

export function PatientListItem({ patient }: { patient: Patient }) {
  const { fill } = useTerminology();
  const { maskName, privacyMode } = usePrivacy();
  const path = patientPath(patient.id);
  const selected = useLocation().path === path;
  const archived = patient.archived_at !== null && patient.archived_at !== undefined;
  const unreviewed = patient.unreviewed_note_count ?? 0;
  const pending = patient.pending_note_count ?? 0;

  return (
    <li>
      <Link
        to={path}
        className={`patient-row${selected ? ' patient-row--selected' : ''}${archived ? ' patient-row--archived' : ''}`}
      >
        <span className="patient-row__text">
          <span className="patient-row__name">{maskName(patient.name)}</span>
          {/* With the initials a birth date would still tell who it is. */}
          {patient.dob && !privacyMode && <span className="patient-row__dob">{bornLine(patient.dob)}</span>}
        </span>
        {!archived && (unreviewed > 0 || pending > 0) && (
          <span className="patient-row__counts">
            {unreviewed > 0 && (
              <span
                className="count-pill"
                title={fill(unreviewed === 1 ? TEXT.unreviewedOne : TEXT.unreviewedMany, { n: unreviewed })}
                aria-label={fill(TEXT.unreviewedLabel, { n: unreviewed })}
              >
                {unreviewed}
              </span>
            )}
            {pending > 0 && (
              <span
                className="pending-count"
                title={fill(pending === 1 ? TEXT.pendingOne : TEXT.pendingMany, { n: pending })}
                aria-label={fill(TEXT.pendingLabel, { n: pending })}
              >
                <span className="status-dot status-dot--sage" aria-hidden="true" />
                {pending}
              </span>
            )}
          </span>
        )}
      </Link>
    </li>
  );
}
