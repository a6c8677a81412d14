// What the clinician sets before a generation: the diagnoses before the first note, the
// instructions for it, and for a written note the regenerate menu, or the question when the
// client's note format changed since.

import type { Dispatch, ReactNode } from 'react';
import type { Patient } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { templateById } from '../templates/builtin';
import { DiagnosisQuickAdd } from './DiagnosisQuickAdd';
import type { EditorAction, FormatQuestion } from './editorState';
import { FormatPrompt } from './FormatPrompt';
import { GenerationInstructionsBox, RegenerateControl } from './noteParts';

export function GenerationSetup({
  firstNote,
  patient,
  onPatientSaved,
  instructions,
  dispatch,
  children,
}: {
  /** No note yet: the first generation, not a regeneration. */
  firstNote: boolean;
  patient: Patient | null;
  onPatientSaved(patient: Patient): void;
  instructions: string;
  dispatch: Dispatch<EditorAction>;
  /** The regeneration's choice, for a written note. */
  children?: ReactNode;
}) {
  return (
    <div className="note-block">
      {firstNote && patient && <DiagnosisQuickAdd patient={patient} onSaved={onPatientSaved} />}
      <GenerationInstructionsBox
        label={firstNote ? 'Session notes for this generation' : 'Instructions for regeneration'}
        value={instructions}
        onChange={(text) => dispatch({ type: 'instructions-typed', text })}
      />
      {children}
    </div>
  );
}

/** Regenerating a written note: the menu, or in its place the format question while one is open. */
export function RegenerateChoice({
  menuOpen,
  question,
  currentName,
  dispatch,
  onRegenerate,
  onAnswer,
}: {
  menuOpen: boolean;
  question: FormatQuestion | null;
  /** The name of the note's format. */
  currentName: string;
  dispatch: Dispatch<EditorAction>;
  /** Keep my edits (false) or Replace all (true), once the format is checked. */
  onRegenerate(replaceAll: boolean): void;
  /** The format question answered: generate as the new format, or as the note's. */
  onAnswer(replaceAll: boolean, reformat: boolean): void;
}) {
  const { singular } = useTerminology();
  if (question) {
    const answer = (replaceAll: boolean, reformat: boolean) => {
      dispatch({ type: 'format-closed' });
      onAnswer(replaceAll, reformat);
    };
    return (
      <FormatPrompt
        term={singular.toLowerCase()}
        currentName={currentName}
        newName={templateById(question.to).name}
        onSwitch={() => answer(true, true)}
        onKeep={() => answer(question.replaceAll, false)}
        onCancel={() => dispatch({ type: 'format-closed' })}
      />
    );
  }
  return (
    <RegenerateControl
      open={menuOpen}
      onOpen={(open) => dispatch({ type: 'menu', open })}
      onKeep={() => onRegenerate(false)}
      onReplace={() => onRegenerate(true)}
    />
  );
}
