import { describe, expect, it } from 'vitest';
import soapText from '../../../resources/embedded/note_templates/soap.json?raw';
import {
  BUILTIN_NOTE_TEMPLATES,
  fieldProvenance,
  fillHint,
  templateById,
  templateSections,
  validateTemplate,
} from './builtin';

describe('the built-in catalogue', () => {
  it('holds the six formats in the order they are offered', () => {
    expect(BUILTIN_NOTE_TEMPLATES.map((t) => t.id)).toEqual(['soap', 'dap', 'birp', 'girp', 'pirp', 'sirp']);
    expect(BUILTIN_NOTE_TEMPLATES.every((t) => t.recap.style === 'bullets')).toBe(true);
  });

  it.each([null, undefined, '', 'nope'])('templateById(%j) falls back to SOAP', (id) => {
    expect(templateById(id).name).toBe('SOAP');
  });

  it('fails plainly without a soap entry to fall back to', () => {
    const catalogue = BUILTIN_NOTE_TEMPLATES.filter((t) => t.id !== 'soap');
    expect(templateById('dap', catalogue).id).toBe('dap');
    expect(() => templateById('x', catalogue)).toThrow('note-templates: soap built-in must exist');
  });

  it('maps sections to the columns their role names', () => {
    expect(templateSections('dap').map((s) => [s.label, s.key])).toEqual([
      ['Data', 'note_subjective'],
      ['Assessment', 'note_assessment'],
      ['Plan', 'note_plan'],
    ]);
    expect(templateSections('birp').map((s) => s.key)).toEqual([
      'note_subjective',
      'note_objective',
      'note_assessment',
      'note_plan',
    ]);
    expect(templateSections(null)).toHaveLength(4);
  });
});

describe('fillHint', () => {
  it.each([
    ['birp', 'patient', "Patient's reported symptoms, concerns, and observable behavior during session"],
    ['birp', 'client', "Client's reported symptoms, concerns, and observable behavior during session"],
    ['sirp', 'patient', "patient's presenting condition: complaints, their own account, mood and affect"],
  ])('fills the %s hint for %s', (id, term, expected) => {
    expect(fillHint(templateById(id).fields[0], term)).toBe(expected);
  });

  it('replaces every placeholder, not only the first', () => {
    expect(fillHint({ hint: '{Client} and {client}; {Client}' }, 'Patient')).toBe('Patient and patient; Patient');
  });
});

describe('fieldProvenance', () => {
  const of = (meta: string | null) => Object.fromEntries(fieldProvenance({ note_field_meta: meta }));

  it.each([null, '', 'not json', '[{"source":"edited"}]', '"edited"', '{"s":{"source":"typed"}}', '{"s":"edited"}'])(
    'yields nothing for %j',
    (meta) => {
      expect(of(meta)).toEqual({});
    },
  );

  it('reads the three sources, defaults a missing time to 0 and keeps a prompt version', () => {
    expect(
      of(
        JSON.stringify({
          subjective: { source: 'edited', at: 1700000000 },
          plan: { source: 'render', at: 'soon', prompt_version: 'v3' },
          data: { source: 'imported', prompt_version: 4 },
          junk: { source: 'robot' },
        }),
      ),
    ).toEqual({
      subjective: { source: 'edited', at: 1700000000 },
      plan: { source: 'render', at: 0, prompt_version: 'v3' },
      data: { source: 'imported', at: 0 },
    });
  });
});

describe('validateTemplate', () => {
  const good = () => JSON.parse(soapText) as Record<string, unknown> & { fields: Record<string, unknown>[] };
  type Change = (t: ReturnType<typeof good>) => unknown;
  const cases: [string, Change, string][] = [
    ['a list', () => [], 'top level must be an object'],
    ['null', () => null, 'top level must be an object'],
    ['a numeric id', (t) => ({ ...t, id: 3 }), 'template.id must be a string'],
    ['a blank id', (t) => ({ ...t, id: '  ' }), 'template.id must be non-empty'],
    ['another id', (t) => ({ ...t, id: 'dap' }), 'id "dap" must equal the file name'],
    ['schema 2', (t) => ({ ...t, schema_version: 2 }), 'template.schema_version must be 1, got 2'],
    ['no fields', (t) => ({ ...t, fields: [] }), 'template.fields must be a non-empty array'],
    ['a field that is text', (t) => ({ ...t, fields: [t.fields[0], 'x'] }), 'fields[1] must be an object'],
    ['a blank label', (t) => ({ ...t, fields: [{ ...t.fields[0], label: '' }] }), 'fields[0].label must be non-empty'],
    [
      'an unknown role',
      (t) => ({ ...t, fields: [{ ...t.fields[0], role: 'data' }] }),
      'fields[0].role must be one of subjective|objective|assessment|plan|other, got "data"',
    ],
    [
      'a missing fill',
      (t) => ({ ...t, fields: [{ ...t.fields[0], fill: undefined }] }),
      'fields[0].fill must be one of model|metadata, got null',
    ],
    ['a text required', (t) => ({ ...t, fields: [{ ...t.fields[0], required: 'yes' }] }), 'fields[0].required must be a boolean'],
    ['a twice-used id', (t) => ({ ...t, fields: [t.fields[0], t.fields[0]] }), 'field id "subjective" used twice'],
    ['a recap list', (t) => ({ ...t, recap: [] }), 'template.recap must be an object'],
    ['a numeric example', (t) => ({ ...t, example: 5 }), 'template.example must be a string or null'],
    ['no name', (t) => ({ ...t, name: undefined }), 'template.name must be a string'],
    ['a blank recap style', (t) => ({ ...t, recap: { style: '' } }), 'template.recap.style must be non-empty'],
  ];

  it.each(cases)('refuses %s', (_what, change, message) => {
    expect(() => validateTemplate('soap', change(good()))).toThrow(`note-templates/soap.json: ${message}`);
  });

  it('keeps only what the interface uses', () => {
    const soap = validateTemplate('soap', good());
    expect(Object.keys(soap)).toEqual(['id', 'schema_version', 'name', 'description', 'fields', 'recap', 'example']);
    expect(Object.keys(soap.fields[0])).toEqual(['id', 'label', 'role', 'fill', 'instructions', 'hint', 'required']);
    expect(typeof soap.example).toBe('string');
  });
});
