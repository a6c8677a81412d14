// The note editor's state as one reducer: the texts on screen, the instructions for the next
// generation, what a regeneration kept, the regenerate menu and the format question, and how
// the autosave fares. Each action names a step of the editor's life, so what a step resets is
// written once.

import type { NoteColumn, TemplateSection } from '../templates/builtin';
import type { AutosaveStatus, NoteValues } from './autosave';
import type { SectionTexts } from './noteModel';

/** The client's note format changed since the note was written: switch to `to`, or keep the note's. */
export interface FormatQuestion {
  /** What was asked for: Replace all (true) or Keep my edits. */
  replaceAll: boolean;
  /** The id of the client's format now. */
  to: string;
}

export interface EditorState {
  texts: SectionTexts;
  recap: string;
  /** The clinician's words for the next generation. */
  instructions: string;
  /** The labels of the sections whose edits the last regeneration kept. */
  keptLabels: string[];
  /** The field ids the last generation left empty: the model wrote nothing usable there. */
  emptyFields: string[];
  menuOpen: boolean;
  formatQuestion: FormatQuestion | null;
  saveStatus: AutosaveStatus;
}

export type EditorAction =
  /** Another session shown: its note, and what its last generation kept and left empty. */
  | { type: 'loaded'; values: NoteValues; keptLabels: string[]; emptyFields: string[] }
  /** A generated note arrived for the session shown. */
  | { type: 'arrived'; values: NoteValues }
  | { type: 'kept'; labels: string[]; emptyFields: string[] }
  | { type: 'section-typed'; key: NoteColumn; text: string }
  | { type: 'recap-typed'; text: string }
  | { type: 'instructions-typed'; text: string }
  | { type: 'menu'; open: boolean }
  | { type: 'format-asked'; question: FormatQuestion }
  /** The format question was answered or cancelled. */
  | { type: 'format-closed' }
  | { type: 'generation-started' }
  | { type: 'save-status'; status: AutosaveStatus };

export function editorStart(values: NoteValues): EditorState {
  return {
    texts: values.texts,
    recap: values.recap,
    instructions: '',
    keptLabels: [],
    emptyFields: [],
    menuOpen: false,
    formatQuestion: null,
    saveStatus: { saving: false, failure: null },
  };
}

export function editorReducer(state: EditorState, action: EditorAction): EditorState {
  switch (action.type) {
    case 'loaded':
      return {
        ...state,
        texts: action.values.texts,
        recap: action.values.recap,
        keptLabels: action.keptLabels,
        emptyFields: action.emptyFields,
        menuOpen: false,
        formatQuestion: null,
      };
    case 'arrived':
      // The instructions were for the generation that wrote this note.
      return { ...state, texts: action.values.texts, recap: action.values.recap, instructions: '' };
    case 'kept':
      return { ...state, keptLabels: action.labels, emptyFields: action.emptyFields };
    case 'section-typed':
      return { ...state, texts: { ...state.texts, [action.key]: action.text } };
    case 'recap-typed':
      return { ...state, recap: action.text };
    case 'instructions-typed':
      return { ...state, instructions: action.text };
    case 'menu':
      return { ...state, menuOpen: action.open };
    case 'format-asked':
      return { ...state, formatQuestion: action.question };
    case 'format-closed':
      return { ...state, formatQuestion: null };
    case 'generation-started':
      // What the last one kept or left empty is no longer news once another runs.
      return { ...state, keptLabels: [], emptyFields: [], menuOpen: false };
    case 'save-status':
      return { ...state, saveStatus: action.status };
  }
}

/** The instructions as sent with a generation: none when only blanks were typed. */
export function prePromptOf(instructions: string): string | null {
  return instructions.trim() === '' ? null : instructions;
}

/**
 * The labels of the sections the last generation left empty that are empty still: a section the
 * clinician has written since needs no word, and neither does a field no section shows.
 */
export function emptyLabelsOf(sections: readonly TemplateSection[], fieldIds: readonly string[], texts: SectionTexts): string[] {
  return sections
    .filter((section) => fieldIds.includes(section.fieldId) && (texts[section.key] ?? '').trim() === '')
    .map((section) => section.label);
}

/** The kept field ids as their sections' labels; an id no section shown has stays as it came. */
export function keptLabelsOf(sections: readonly TemplateSection[], fieldIds: readonly string[]): string[] {
  const byId = new Map(sections.map((section) => [section.fieldId, section.label]));
  return fieldIds.map((id) => byId.get(id) ?? id);
}
