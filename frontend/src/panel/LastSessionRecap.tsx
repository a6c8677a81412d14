// A reminder of the patient's previous session while a new one is set up and recorded.

import { useState } from 'react';
import type { Session } from '../api/records';
import { RecapDisplay } from '../sessions/RecapDisplay';
import { templateSections } from '../templates/builtin';
import { formatShortDate, parseTimestamp } from '../ui/dates';

/** The lower-cased label of the template's first section of that role, else the role word. */
export function sectionWord(noteFormat: string | null, role: 'assessment' | 'subjective'): string {
  const section = templateSections(noteFormat).find((candidate) => candidate.role === role);
  return (section?.label ?? role).toLowerCase();
}

export function LastSessionRecap({ session }: { session: Session }) {
  const [folded, setFolded] = useState(false);
  const recorded = parseTimestamp(session.recorded_at);

  let content;
  if (session.session_summary) {
    content = <RecapDisplay recap={session.session_summary} />;
  } else if (session.note_assessment || session.note_subjective) {
    const role = session.note_assessment ? 'assessment' : 'subjective';
    content = (
      <>
        <p className="small muted italic">
          {`No recap was generated for this session — showing the ${sectionWord(session.note_format, role)}`}
        </p>
        <p className="recap-text">{session.note_assessment || session.note_subjective}</p>
      </>
    );
  } else if (session.transcript) {
    content = <p className="small muted italic">Notes not yet generated for this session.</p>;
  } else {
    content = <p className="small muted italic">No notes or transcript available.</p>;
  }

  return (
    <section className="last-session">
      <button type="button" className="last-session__header" aria-expanded={!folded} onClick={() => setFolded((now) => !now)}>
        <span className={folded ? 'arrow' : 'arrow arrow--open'} aria-hidden="true">
          ›
        </span>
        <span className="last-session__title">Last session</span>
        <span className="small muted">{recorded ? formatShortDate(recorded) : ''}</span>
      </button>
      {!folded && <div className="last-session__body">{content}</div>}
    </section>
  );
}
