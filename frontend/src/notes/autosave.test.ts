import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SaveNotesInput } from '../api/groups';
import type { Session } from '../api/records';
import { makeSession } from '../test/fixtures';
import { templateSections } from '../templates/builtin';
import { NoteAutosave, ReviewMarker, type NoteContext, type NoteValues } from './autosave';

const BASE = { note_subjective: 'S', note_objective: 'O', note_assessment: 'A', note_plan: 'P' };

function values(change: Partial<typeof BASE> = {}, recap = 'R'): NoteValues {
  return { texts: { ...BASE, ...change }, recap };
}

function setUp(status: Session['status'] = 'notes-ready') {
  const answers: { resolve: (s: Session) => void; reject: (e: unknown) => void; input: SaveNotesInput }[] = [];
  const save = vi.fn(
    (input: SaveNotesInput) => new Promise<Session>((resolve, reject) => answers.push({ resolve, reject, input })),
  );
  const saved = vi.fn();
  const context: NoteContext = {
    sessionId: 's1',
    status,
    noteFormat: 'soap',
    sections: templateSections('soap'),
    baseline: BASE,
  };
  const autosave = new NoteAutosave(values(), () => context, save, saved);
  return { autosave, save, saved, answers, context };
}

const session = (note_plan: string) => makeSession({ patient_id: 'p', status: 'notes-ready', note_plan });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('NoteAutosave', () => {
  it('sends the whole note 800 ms after the last keystroke, naming the edited sections', async () => {
    const { autosave, save, saved, answers } = setUp();
    autosave.edit(values({ note_plan: 'P2' }));
    vi.advanceTimersByTime(700);
    autosave.edit(values({ note_plan: 'P2', note_subjective: 'S2' }));
    vi.advanceTimersByTime(799);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(save.mock.calls[0][0]).toEqual({
      sessionId: 's1',
      subjective: 'S2',
      objective: 'O',
      assessment: 'A',
      plan: 'P2',
      noteFormat: 'soap',
      recap: 'R',
      changedFields: ['subjective', 'plan'],
    });
    expect(autosave.status.saving).toBe(true);
    answers[0].resolve(session('P2'));
    await vi.waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
    expect(autosave.status).toEqual({ saving: false, failure: null });
  });

  it('keeps naming a section edited after its save, until the baseline moves', async () => {
    const { autosave, save, answers, context } = setUp();
    autosave.edit(values({ note_plan: 'P2' }));
    vi.advanceTimersByTime(800);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    answers[0].resolve(session('P2'));
    autosave.edit(values({ note_plan: 'P2' }, 'R2'));
    vi.advanceTimersByTime(800);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(answers[1].input.changedFields).toEqual(['plan']);
    context.baseline = values({ note_plan: 'P2' }).texts;
    answers[1].resolve(session('P2'));
    autosave.edit(values({ note_plan: 'P2' }, 'R3'));
    vi.advanceTimersByTime(800);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(3));
    expect(answers[2].input.changedFields).toEqual([]);
  });

  it.each([
    ['an all-empty note', 'notes-ready', values({ note_subjective: '', note_objective: ' ', note_assessment: '', note_plan: '' }, 'recap only')],
    ['a finalized note', 'finalized', values({ note_plan: 'P2' })],
    ['a note not yet written', 'transcribed', values({ note_plan: 'P2' })],
  ] as const)('never saves %s', async (_what, status, next) => {
    const { autosave, save } = setUp(status);
    autosave.edit(next);
    vi.advanceTimersByTime(800);
    await autosave.flush();
    expect(save).not.toHaveBeenCalled();
  });

  it('sends one save at a time and applies the answers in order', async () => {
    const { autosave, save, saved, answers } = setUp();
    autosave.edit(values({ note_plan: 'one' }));
    vi.advanceTimersByTime(800);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    autosave.edit(values({ note_plan: 'two' }));
    vi.advanceTimersByTime(800);
    await Promise.resolve();
    expect(save).toHaveBeenCalledTimes(1);
    answers[0].resolve(session('one'));
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(answers[1].input.plan).toBe('two');
    answers[1].resolve(session('two'));
    await vi.waitFor(() => expect(saved).toHaveBeenCalledTimes(2));
    expect(saved.mock.calls.map(([s]) => s.note_plan)).toEqual(['one', 'two']);
  });

  it('keeps a failure on show until a retry succeeds', async () => {
    const { autosave, save, saved, answers } = setUp();
    autosave.edit(values({ note_plan: 'P2' }));
    vi.advanceTimersByTime(800);
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    answers[0].reject('Database is locked');
    await vi.waitFor(() => expect(autosave.status.failure).toBe('Database is locked'));
    vi.advanceTimersByTime(10_000);
    expect(autosave.status.failure).toBe('Database is locked');
    const retried = autosave.retry();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(answers[1].input.plan).toBe('P2');
    answers[1].resolve(session('P2'));
    await retried;
    expect(autosave.status.failure).toBeNull();
    expect(saved).toHaveBeenCalledTimes(1);
  });

  it('flush saves keystrokes of the last 800 ms at once and waits for the answer', async () => {
    const { autosave, save, answers } = setUp();
    autosave.edit(values({ note_assessment: 'A2' }));
    let done = false;
    const flushing = autosave.flush().then(() => (done = true));
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(done).toBe(false);
    answers[0].resolve(session('P'));
    await flushing;
    vi.advanceTimersByTime(800);
    await autosave.flush();
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('drops answers once closed', async () => {
    const { autosave, save, saved, answers } = setUp();
    autosave.edit(values({ note_plan: 'P2' }));
    void autosave.flush();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    autosave.close();
    answers[0].resolve(session('P2'));
    await Promise.resolve();
    await Promise.resolve();
    expect(saved).not.toHaveBeenCalled();
  });
});

describe('ReviewMarker', () => {
  it('sends one call for two quick triggers, and another once it ended', async () => {
    let finish!: () => void;
    const mark = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const marker = new ReviewMarker(mark);
    marker.trigger();
    marker.trigger();
    expect(mark).toHaveBeenCalledTimes(1);
    finish();
    await vi.waitFor(() => {
      marker.trigger();
      expect(mark).toHaveBeenCalledTimes(2);
    });
  });
});
