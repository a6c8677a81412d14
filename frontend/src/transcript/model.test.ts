import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TranscriptTurn } from '../api/records';
import {
  TranscriptModel,
  findMatches,
  fingerprint,
  mergeMessage,
  planRename,
  rowsOf,
  speakerColourSet,
  speakerOrder,
} from './model';

const TURNS: TranscriptTurn[] = [
  { speaker: 'Therapist', text: 'How was your week?', start_cs: 0, end_cs: 250 },
  { speaker: 'Client', text: 'Long. I slept badly.', start_cs: 260, end_cs: 700 },
  { speaker: 'Therapist', text: 'Tell me more.', start_cs: 710, end_cs: 900 },
];

/** A save action whose answers the test gives, one by one. */
function scriptedSave() {
  const sent: TranscriptTurn[][] = [];
  const answers: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  const save = vi.fn(
    (turns: TranscriptTurn[]) =>
      new Promise<void>((resolve, reject) => {
        sent.push(turns);
        answers.push({ resolve, reject });
      }),
  );
  return { save, sent, answers };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('autosave', () => {
  it('saves 900 ms after the last change, once, and reports saved with the edited count', async () => {
    const { save, sent, answers } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    const [first] = model.rows;
    model.setText(first.id, 'How was your week? ');
    expect(model.hasPending).toBe(false); // trimmed text is unchanged
    model.setText(first.id, 'How was the week?');
    vi.advanceTimersByTime(500);
    model.setText(first.id, 'How was the week, really?');
    vi.advanceTimersByTime(899);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(model.saveStatus.state).toBe('saving');
    expect(sent[0][0]).toEqual({ speaker: 'Therapist', text: 'How was the week, really?', start_cs: 0, end_cs: 250 });
    answers[0].resolve();
    await vi.waitFor(() => expect(model.saveStatus.state).toBe('saved'));
    expect(model.editedCount).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('saves a blank input turn away 900 ms after opening', async () => {
    const { save, sent } = scriptedSave();
    new TranscriptModel([...TURNS, { speaker: 'Client', text: '   ' }], save);
    vi.advanceTimersByTime(900);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(sent[0]).toHaveLength(3);
  });

  it('keeps a failure pending and retries on the next edit, not by itself', async () => {
    const { save, sent, answers } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    const id = model.rows[1].id;
    model.setText(id, '');
    model.setText(model.rows[0].id, '');
    model.setText(model.rows[2].id, '');
    vi.advanceTimersByTime(900);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    answers[0].reject('Transcript cannot be empty');
    await vi.waitFor(() => expect(model.saveStatus).toEqual({ state: 'error', error: 'Transcript cannot be empty' }));
    expect(model.rows.every((row) => row.edited)).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(save).toHaveBeenCalledTimes(1);
    model.setText(id, 'Back again');
    vi.advanceTimersByTime(900);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(sent[1]).toEqual([{ speaker: 'Client', text: 'Back again', start_cs: 260, end_cs: 700 }]);
  });

  it('flush during the debounce saves at once and settles when the save ended', async () => {
    const { save, answers } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    model.setText(model.rows[0].id, 'Changed');
    let flushed = false;
    const flushing = model.flush().then(() => (flushed = true));
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    await Promise.resolve();
    expect(flushed).toBe(false);
    answers[0].resolve();
    await flushing;
    vi.advanceTimersByTime(900);
    expect(save).toHaveBeenCalledTimes(1);
    await expect(model.flush()).resolves.toBeUndefined();
  });

  it('sends saves one after another, and a change back during a save is saved too', async () => {
    const { save, sent, answers } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    const id = model.rows[0].id;
    model.setText(id, 'Changed');
    vi.advanceTimersByTime(900);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    model.setText(id, 'How was your week?');
    vi.advanceTimersByTime(900);
    await Promise.resolve();
    expect(save).toHaveBeenCalledTimes(1); // the second waits for the first
    answers[0].resolve();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(sent[1][0].text).toBe('How was your week?');
  });

  it('a failed save retried by flush sends what the rows hold now', async () => {
    const { save, sent, answers } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    const id = model.rows[0].id;
    model.setText(id, 'First');
    void model.flush();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    model.setText(id, 'How was your week?'); // back to what is stored, while the save runs
    answers[0].reject('disk full');
    await vi.waitFor(() => expect(model.saveStatus.state).toBe('error'));
    expect(model.hasPending).toBe(false);
    await model.flush();
    expect(sent).toHaveLength(1);
  });

  it('choosing the current speaker again marks the row but saves nothing', () => {
    const { save } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    model.setSpeaker(model.rows[1].id, 'Client');
    vi.advanceTimersByTime(2000);
    expect(save).not.toHaveBeenCalled();
    expect(model.editedCount).toBe(1);
  });

  it('hands a pending save over when it goes, without reporting', async () => {
    const { save, sent } = scriptedSave();
    const model = new TranscriptModel(TURNS, save);
    const seen = vi.fn();
    model.subscribe(seen);
    model.setText(model.rows[2].id, 'Bye');
    seen.mockClear();
    model.dispose();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(sent[0][2].text).toBe('Bye');
    vi.advanceTimersByTime(900);
    expect(save).toHaveBeenCalledTimes(1);
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('split and join', () => {
  it('split keeps the start on the first part and the end on the second', () => {
    const model = new TranscriptModel(TURNS, vi.fn(async () => undefined));
    const row = model.rows[1];
    const caret = model.split(row.id, 3);
    const [upper, lower] = model.rows.slice(1, 3);
    expect(upper).toMatchObject({ id: row.id, speaker: 'Client', text: 'Lon', start_cs: 260, end_cs: null, edited: true });
    expect(lower).toMatchObject({ speaker: 'Client', text: 'g. I slept badly.', start_cs: null, end_cs: 700, edited: true });
    expect(lower.id).toBeGreaterThan(row.id);
    expect(caret).toEqual({ row: lower.id, offset: 0 });
  });

  it('join keeps the upper start and takes the lower end, with one blank between texts', () => {
    const model = new TranscriptModel(TURNS, vi.fn(async () => undefined));
    const [first, second] = model.rows;
    expect(model.joinUp(first.id)).toBeNull();
    const caret = model.joinUp(second.id);
    expect(model.rows).toHaveLength(2);
    expect(model.rows[0]).toMatchObject({
      id: first.id,
      speaker: 'Therapist',
      text: 'How was your week? Long. I slept badly.',
      start_cs: 0,
      end_cs: 700,
    });
    expect(caret).toEqual({ row: first.id, offset: 'How was your week?'.length });
  });

  it('join adds no blank where one side is empty or a blank is already there; split then join gives the text back', () => {
    const cases: Array<[string, string, string]> = [
      ['One', '', 'One'],
      ['', 'Two', 'Two'],
      ['One ', 'two', 'One two'],
      ['One', ' two', 'One two'],
    ];
    for (const [upper, lower, joined] of cases) {
      const model = new TranscriptModel([{ text: upper }, { text: lower }], vi.fn(async () => undefined));
      model.joinUp(model.rows[1].id);
      expect(model.rows[0].text, JSON.stringify([upper, lower])).toBe(joined);
    }
    const text = 'I slept badly. Work was hard.';
    for (const offset of [14, 15]) {
      const model = new TranscriptModel([{ text }], vi.fn(async () => undefined));
      const caret = model.split(model.rows[0].id, offset);
      model.joinUp(caret!.row);
      expect(model.rows[0].text).toBe(text);
    }
  });

  it('a join of two unlabeled turns is saved although their texts run together alike', async () => {
    const save = vi.fn(async () => undefined);
    const unlabeled: TranscriptTurn[] = [
      { text: 'I went', start_cs: 0, end_cs: 100 },
      { text: 'home', start_cs: 100, end_cs: 200 },
    ];
    const model = new TranscriptModel(unlabeled, save);
    model.joinUp(model.rows[1].id);
    vi.advanceTimersByTime(900);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(save).toHaveBeenCalledWith([{ speaker: null, text: 'I went home', start_cs: 0, end_cs: 200 }]);
  });

  it('fingerprints tell apart turns that only differ in their times or boundaries', () => {
    expect(fingerprint([{ text: 'a b' }])).not.toBe(fingerprint([{ text: 'a' }, { text: 'b' }]));
    expect(fingerprint([{ text: 'a', start_cs: 1 }])).not.toBe(fingerprint([{ text: 'a', start_cs: 2 }]));
    expect(fingerprint([{ text: ' a ', speaker: null }])).toBe(fingerprint([{ text: 'a' }]));
  });
});

describe('speakers', () => {
  const rows = rowsOf([
    { speaker: 'Speaker B', text: 'one' },
    { speaker: 'Client', text: 'two' },
    { speaker: null, text: 'three' },
    { speaker: 'Client', text: 'four' },
    { speaker: 'Therapist', text: 'five' },
  ]);

  it('orders labels by their first turn and colours them by that order', () => {
    const order = speakerOrder(rows);
    expect(order).toEqual(['Speaker B', 'Client', 'Therapist']);
    expect(['Speaker B', 'Client', 'Therapist', 'Nobody', null].map((s) => speakerColourSet(s, order))).toEqual([
      1, 2, 0, 1, 'unlabeled',
    ]);
    expect(speakerColourSet('Client', ['Therapist', 'Client'])).toBe(2);
    expect(speakerColourSet('Client', ['Client', 'Therapist'])).toBe(1);
  });

  it.each([
    ['Speaker B', 'client', { target: 'Client', merge: true, turns: 3 }],
    ['Client', 'client', { target: 'client', merge: false, turns: 2 }],
    ['Client', '  Partner ', { target: 'Partner', merge: false, turns: 2 }],
    ['Client', 'Client ', null],
    ['Client', '   ', null],
    ['Therapist', 'speaker b', { target: 'Speaker B', merge: true, turns: 2 }],
  ])('renaming %j to %j', (old, typed, plan) => {
    expect(planRename(rows, old, typed)).toEqual(plan);
  });

  it('words the merge question with the turn count', () => {
    expect(mergeMessage('Speaker B', 'Client', 3)).toBe(
      '"Speaker B" and "Client" will be combined into a single speaker across 3 turns. This can\'t be undone.',
    );
    expect(mergeMessage('A', 'B', 1)).toContain('across 1 turn. ');
  });

  it('a rename gives every row of the old label the target and marks them', () => {
    const model = new TranscriptModel(
      [
        { speaker: 'Speaker B', text: 'one' },
        { speaker: 'Client', text: 'two' },
      ],
      vi.fn(async () => undefined),
    );
    model.renameSpeaker('Speaker B', 'Client');
    expect(model.rows.map((r) => [r.speaker, r.edited])).toEqual([
      ['Client', true],
      ['Client', false],
    ]);
  });
});

describe('search', () => {
  const rows = [
    { id: 1, text: 'hhh' },
    { id: 2, text: 'HeHe' },
    { id: 3, text: 'a.b (c)' },
  ];
  it.each([
    ['hh', [{ row: 1, start: 0, end: 2 }]],
    [' he ', [{ row: 2, start: 0, end: 2 }, { row: 2, start: 2, end: 4 }]],
    ['.', [{ row: 3, start: 1, end: 2 }]],
    ['(c)', [{ row: 3, start: 4, end: 7 }]],
    ['   ', []],
  ])('%j', (query, matches) => {
    expect(findMatches(rows, query)).toEqual(matches);
  });
});
