import { describe, expect, it } from 'vitest';
import type { TemplateSection } from '../templates/builtin';
import { editorReducer, editorStart, emptyLabelsOf, keptLabelsOf, prePromptOf, type EditorAction, type EditorState } from './editorState';

const values = (plan: string, recap: string) => ({
  texts: { note_subjective: 'Reports poor sleep.', note_objective: 'Calm.', note_assessment: 'Stable.', note_plan: plan },
  recap,
});

// An editor in use: typed into, with instructions, a kept notice, the menu and the format
// question open and a failed save on screen, so each step shows what it resets and what it keeps.
const used: EditorState = [
  { type: 'section-typed', key: 'note_plan', text: 'Typed plan' },
  { type: 'recap-typed', text: '- typed recap' },
  { type: 'instructions-typed', text: 'Focus on sleep' },
  { type: 'kept', labels: ['Plan'], emptyFields: ['objective'] },
  { type: 'menu', open: true },
  { type: 'format-asked', question: { replaceAll: true, to: 'dap' } },
  { type: 'save-status', status: { saving: true, failure: 'Database is locked' } },
].reduce<EditorState>((state, action) => editorReducer(state, action as EditorAction), editorStart(values('Meet weekly.', '- sleep')));

describe('editorReducer', () => {
  it('starts from the session shown, with nothing asked or kept', () => {
    expect(editorStart(values('Meet weekly.', '- sleep'))).toEqual({
      ...values('Meet weekly.', '- sleep'),
      instructions: '',
      keptLabels: [],
      emptyFields: [],
      menuOpen: false,
      formatQuestion: null,
      saveStatus: { saving: false, failure: null },
    });
  });

  const arrived = values('Generated plan', '- generated');
  const steps: [string, EditorAction, Partial<EditorState>][] = [
    [
      'another session shown: its note, kept labels and empty fields; menu and question close, the instructions stay',
      { type: 'loaded', values: arrived, keptLabels: ['Data'], emptyFields: ['plan'] },
      { ...arrived, keptLabels: ['Data'], emptyFields: ['plan'], menuOpen: false, formatQuestion: null },
    ],
    ['a generated note arrives: its texts, and the instructions it was written with go', { type: 'arrived', values: arrived }, { ...arrived, instructions: '' }],
    [
      'a regeneration starts: the kept and empty notices go and the menu closes',
      { type: 'generation-started' },
      { keptLabels: [], emptyFields: [], menuOpen: false },
    ],
    ['a section typed changes that section only', { type: 'section-typed', key: 'note_objective', text: 'Tired.' }, { texts: { ...used.texts, note_objective: 'Tired.' } }],
    ['the recap typed', { type: 'recap-typed', text: '- new' }, { recap: '- new' }],
    ['the instructions typed', { type: 'instructions-typed', text: 'Shorter' }, { instructions: 'Shorter' }],
    ['the kept labels and empty fields told', { type: 'kept', labels: [], emptyFields: ['data'] }, { keptLabels: [], emptyFields: ['data'] }],
    ['the menu closed', { type: 'menu', open: false }, { menuOpen: false }],
    ['the format question answered', { type: 'format-closed' }, { formatQuestion: null }],
    ['another format question', { type: 'format-asked', question: { replaceAll: false, to: 'birp' } }, { formatQuestion: { replaceAll: false, to: 'birp' } }],
    ['the save succeeded', { type: 'save-status', status: { saving: false, failure: null } }, { saveStatus: { saving: false, failure: null } }],
  ];

  it.each(steps)('%s; nothing else changes', (_, action, changes) => {
    expect(editorReducer(used, action)).toEqual({ ...used, ...changes });
  });

  // The autosave is told of every new texts object: a step that leaves the note alone must not
  // hand it a copy, or an unchanged note would be sent again.
  it.each(steps.filter(([, action]) => !['loaded', 'arrived', 'section-typed', 'recap-typed'].includes(action.type)))(
    '%s: the texts and recap stay the very same',
    (_, action) => {
      const next = editorReducer(used, action);
      expect(next.texts).toBe(used.texts);
      expect(next.recap).toBe(used.recap);
    },
  );
});

describe('keptLabelsOf', () => {
  const sections = [
    { fieldId: 'presenting', key: 'note_subjective', label: 'Presenting concerns', hint: '', role: 'subjective' },
    { fieldId: 'plan', key: 'note_plan', label: 'Plan', hint: '', role: 'plan' },
  ] as TemplateSection[];

  it('names kept fields by their section in the order told, and an unknown one by its id', () => {
    expect(keptLabelsOf(sections, ['plan', 'mystery', 'presenting'])).toEqual(['Plan', 'mystery', 'Presenting concerns']);
    expect(keptLabelsOf(sections, [])).toEqual([]);
  });
});

describe('emptyLabelsOf', () => {
  const sections = [
    { fieldId: 'data', key: 'note_subjective', label: 'Data', hint: '', role: 'subjective' },
    { fieldId: 'assessment', key: 'note_assessment', label: 'Assessment', hint: '', role: 'assessment' },
    { fieldId: 'plan', key: 'note_plan', label: 'Plan', hint: '', role: 'plan' },
  ] as TemplateSection[];
  const texts = { note_subjective: '', note_objective: '', note_assessment: ' \n', note_plan: 'Written since.' };

  it('names the sections still empty, in the order shown, and none the template lacks', () => {
    expect(emptyLabelsOf(sections, ['plan', 'objective', 'assessment', 'data'], texts)).toEqual(['Data', 'Assessment']);
    expect(emptyLabelsOf(sections, [], texts)).toEqual([]);
  });
});

describe('prePromptOf', () => {
  it.each([
    ['', null],
    ['  \n\t', null],
    ['Focus on sleep', 'Focus on sleep'],
    ['  keep the spaces  ', '  keep the spaces  '],
  ])('%j is sent as %j', (typed, sent) => {
    expect(prePromptOf(typed)).toBe(sent);
  });
});
