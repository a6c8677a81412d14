import { describe, expect, it } from 'vitest';
import { describeQueue, EMPTY_SUMMARY, foldQueueEvent, type NoteQueueSummary, type QueueEvent } from './noteGenActivity';

const ev = {
  queued: (id: string, ahead = 0): QueueEvent => ({ name: 'notes-queued', payload: { session_id: id, ahead } }),
  started: (id: string): QueueEvent => ({ name: 'notes-started', payload: { session_id: id } }),
  extraction: (id: string): QueueEvent => ({ name: 'notes-extraction-progress', payload: { session_id: id, chunk: 1, total: 2 } }),
  token: (id: string): QueueEvent => ({ name: 'notes-token', payload: { session_id: id, token: 'x' } }),
  done: (id: string): QueueEvent => ({ name: 'notes-done', payload: { session: { id } as never, kept: [] } }),
  cancelled: (id: string): QueueEvent => ({ name: 'notes-cancelled', payload: { session_id: id } }),
  paused: (): QueueEvent => ({ name: 'notes-queue-paused', payload: { reason: 'recording' } }),
  resumed: (): QueueEvent => ({ name: 'notes-queue-resumed', payload: null }),
};

/** The title and subline after each event of the script. */
function play(script: QueueEvent[], from: NoteQueueSummary = EMPTY_SUMMARY) {
  const seen: string[] = [];
  let state = from;
  for (const event of script) {
    state = foldQueueEvent(state, event);
    const view = describeQueue(state);
    seen.push(view.showing ? `${view.title} | ${view.subline}${view.showCancel ? ' | cancel' : ''}` : '-');
  }
  return { seen, state };
}

describe('the note-queue summary', () => {
  it('counts a batch of three as each starts, then starts afresh', () => {
    const { seen } = play([
      ev.queued('a'),
      ev.queued('b', 1),
      ev.queued('c', 2),
      ev.started('a'),
      ev.extraction('a'),
      ev.token('a'),
      ev.token('a'),
      ev.done('a'),
      ev.started('b'),
      ev.token('b'),
      ev.done('b'),
      ev.started('c'),
      ev.done('c'),
      ev.queued('d'),
      ev.started('d'),
    ]);
    expect(seen).toEqual([
      'Generating note | Starting next note… | cancel',
      'Generating note 1 of 2 | Starting next note… | cancel',
      'Generating note 1 of 3 | Starting next note… | cancel',
      'Generating note 1 of 3 | Preparing… | cancel',
      'Generating note 1 of 3 | Reading session… | cancel',
      'Generating note 1 of 3 | Writing note… | cancel',
      'Generating note 1 of 3 | Writing note… | cancel',
      'Generating note 1 of 3 | Starting next note… | cancel',
      'Generating note 2 of 3 | Preparing… | cancel',
      'Generating note 2 of 3 | Writing note… | cancel',
      'Generating note 2 of 3 | Starting next note… | cancel',
      'Generating note 3 of 3 | Preparing… | cancel',
      '-',
      'Generating note | Starting next note… | cancel',
      'Generating note | Preparing… | cancel',
    ]);
  });

  it('shows the paused view only while no job runs', () => {
    const { seen } = play([ev.queued('a'), ev.queued('b'), ev.paused(), ev.resumed(), ev.started('a'), ev.paused()]);
    expect(seen[2]).toBe(
      "2 notes paused | Recording in progress — Tessarine doesn't run both at once on this computer. Will resume when you stop.",
    );
    expect(seen[3]).toBe('Generating note 1 of 2 | Starting next note… | cancel');
    expect(seen[5]).toBe('Generating note 1 of 2 | Preparing… | cancel');
    expect(play([ev.queued('a'), ev.paused()]).seen[1]).toMatch(/^Note paused \| /);
  });

  it('a cancelled queue leaves nothing to show', () => {
    const { seen, state } = play([ev.queued('a'), ev.queued('b'), ev.started('a'), ev.cancelled('b'), ev.cancelled('a')]);
    expect(seen.slice(3)).toEqual(['Generating note 1 of 2 | Preparing… | cancel', '-']);
    expect(state.batch.size + state.started.size + state.waiting.size).toBe(0);
  });

  it('a late event for another session changes only its own membership', () => {
    const { state } = play([ev.queued('a'), ev.started('a'), ev.done('zzz')]);
    expect(state.current?.sessionId).toBe('a');
  });
});
