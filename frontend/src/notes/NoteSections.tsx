// The note itself: its sections in the template's order, the session recap and the diagnoses.
// Typed into while the note is a draft, also while a regeneration runs (the back end keeps what
// was saved meanwhile); read only once it is finalized, when the recap shows as the pre-session
// review shows it.

import { useMemo, type Dispatch } from 'react';
import type { Patient, Session } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { RecapDisplay } from '../sessions/RecapDisplay';
import { fieldProvenance, fillHint, type TemplateSection } from '../templates/builtin';
import type { EditorAction } from './editorState';
import type { SectionTexts } from './noteModel';
import { Diagnoses, NoteSectionView } from './noteParts';

export function NoteSections({
  session,
  patient,
  sections,
  texts,
  recap,
  readOnly,
  dispatch,
  onFocus,
  onRegenerateSection,
}: {
  session: Session;
  patient: Patient | null;
  sections: readonly TemplateSection[];
  texts: SectionTexts;
  recap: string;
  readOnly: boolean;
  dispatch: Dispatch<EditorAction>;
  onFocus(): void;
  /** Given when one section may be written again from the session. */
  onRegenerateSection?: (section: TemplateSection) => void;
}) {
  const { singular } = useTerminology();
  const fieldMeta = session.note_field_meta;
  const provenance = useMemo(() => fieldProvenance({ note_field_meta: fieldMeta }), [fieldMeta]);
  return (
    <div className="note-sections" onFocus={onFocus}>
      {sections.map((section) => {
        const source = provenance.get(section.fieldId)?.source;
        return (
          <NoteSectionView
            key={section.fieldId}
            label={section.label}
            hint={fillHint(section, singular)}
            text={texts[section.key]}
            readOnly={readOnly}
            tag={source === 'edited' ? 'Edited by you' : source === 'imported' ? 'Imported' : null}
            onChange={(text) => dispatch({ type: 'section-typed', key: section.key, text })}
            onRegenerate={onRegenerateSection && (() => onRegenerateSection(section))}
          />
        );
      })}
      <hr className="note-divider" />
      {session.status === 'finalized' ? (
        <section className="note-section">
          <h3 className="note-section__label">Session Recap</h3>
          <RecapDisplay recap={recap} />
        </section>
      ) : (
        <NoteSectionView
          label="Session Recap"
          hint="Pre-session review recap"
          text={recap}
          readOnly={readOnly}
          tag={null}
          copy={false}
          onChange={(text) => dispatch({ type: 'recap-typed', text })}
        />
      )}
      <Diagnoses patient={patient} session={session} />
    </div>
  );
}
