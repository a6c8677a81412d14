import { describe, expect, it } from 'vitest';
import { readStreamedNote, streamedLabel } from './streamedNote';

describe('the note as it streams in', () => {
  it('reads the sections that have come, the last one still open, and never the format', () => {
    const cases: [string, string, ReturnType<typeof readStreamedNote>][] = [
      ['nothing yet', '', { kind: 'sections', sections: [] }],
      ['only the brace', '  {', { kind: 'sections', sections: [] }],
      ['a key without its value', '{ "subjective"', { kind: 'sections', sections: [] }],
      ['a value begun', '{ "subjective": ', { kind: 'sections', sections: [{ key: 'subjective', text: '', complete: false }] }],
      [
        'one done, one coming, escapes read',
        '{"subjective": "Slept \\"badly\\".\\nWorse on Monday.", "objective": "Tired, caf\\u00e9',
        {
          kind: 'sections',
          sections: [
            { key: 'subjective', text: 'Slept "badly".\nWorse on Monday.', complete: true },
            { key: 'objective', text: 'Tired, café', complete: false },
          ],
        },
      ],
      ['an escape cut in two waits', '{"plan": "Sleep log\\', { kind: 'sections', sections: [{ key: 'plan', text: 'Sleep log', complete: false }] }],
      [
        'nested values stepped over',
        '{"goals_worked_on": {"G1": "yes", "G2": "no"}, "risk": false, "plan": "Walk daily."}',
        { kind: 'sections', sections: [{ key: 'plan', text: 'Walk daily.', complete: true }] },
      ],
      [
        'inside a code fence',
        '```json\n{"data": "Came in late."',
        { kind: 'sections', sections: [{ key: 'data', text: 'Came in late.', complete: true }] },
      ],
      ['markup stays text', '{"plan": "<script src=x></script>"}', { kind: 'sections', sections: [{ key: 'plan', text: '<script src=x></script>', complete: true }] }],
      ['a prose answer is its text', ' The client reported poor sleep. ', { kind: 'text', text: 'The client reported poor sleep.' }],
    ];
    for (const [name, text, expected] of cases) expect(readStreamedNote(text), name).toEqual(expected);
  });

  it('labels a section by its template, the recap by its name, anything else in words', () => {
    const labels = new Map([['data', 'Data']]);
    expect(streamedLabel('data', labels)).toBe('Data');
    expect(streamedLabel('session_recap', labels)).toBe('Session Recap');
    expect(streamedLabel('next_steps', labels)).toBe('Next steps');
  });
});
