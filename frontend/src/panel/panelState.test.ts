import { describe, expect, it } from 'vitest';
import { makeSession } from '../test/fixtures';
import { RECORDING_START, recordingReducer, NEW_SESSION_START, newSessionReducer, type RecordingAction, type NewSessionAction } from './panelState';

const run = <S, A>(reducer: (state: S, action: A) => S, start: S, actions: A[]) => actions.reduce(reducer, start);

describe('newSessionReducer', () => {
  it('clears a code override only when the session type really changes', () => {
    const chosen = run(newSessionReducer, NEW_SESSION_START, [{ type: 'cpt', value: '90834' }] as NewSessionAction[]);
    expect(newSessionReducer(chosen, { type: 'session-type', value: 'individual' }).cptOverride).toBe('90834');
    const couples = newSessionReducer(chosen, { type: 'session-type', value: 'couples' });
    expect(couples).toMatchObject({ sessionType: 'couples', cptOverride: null });
  });

  it('a reset sets up a new session but keeps the type and setting; an unread setting keeps the one shown', () => {
    const used = run(newSessionReducer, NEW_SESSION_START, [
      { type: 'session-type', value: 'couples' },
      { type: 'setting', value: 'telehealth' },
      { type: 'mode', value: 'type' },
      { type: 'cpt', value: '90847' },
      { type: 'backdating', on: true, at: new Date(2026, 2, 5, 14, 0) },
      { type: 'back-error', message: 'End time must be after the start time.' },
      { type: 'prepared', lastSession: makeSession({ patient_id: 'p1' }), setting: 'telehealth', micInUse: true },
    ] as NewSessionAction[]);
    const reset = newSessionReducer(used, { type: 'reset' });
    expect(reset).toMatchObject({
      sessionType: 'couples',
      setting: 'telehealth',
      mode: 'record',
      cptOverride: null,
      backdating: false,
      backError: null,
      micInUse: false,
      lastSession: null,
    });
    expect(newSessionReducer(reset, { type: 'prepared', lastSession: null, setting: undefined, micInUse: false }).setting).toBe('telehealth');
  });

  it('ticking "dictating" starts both times at that moment and clears an old error; the start un-ticks it', () => {
    const errored = newSessionReducer(NEW_SESSION_START, { type: 'back-error', message: 'x' });
    const on = newSessionReducer(errored, { type: 'backdating', on: true, at: new Date(2026, 2, 5, 14, 7) });
    expect(on).toMatchObject({ backdating: true, backError: null, backForm: { date: '2026-03-05', start: '14:07', end: '14:07' } });
    expect(newSessionReducer(on, { type: 'started' })).toMatchObject({ backdating: false, cptOverride: null });
  });
});

describe('recordingReducer', () => {
  it('live text builds on its own session only, and outlives the stop', () => {
    const state = run(recordingReducer, RECORDING_START, [
      { type: 'segment', sessionId: 's1', text: 'one' },
      { type: 'segment', sessionId: 's1', text: 'two' },
      { type: 'progress', percent: 40, chunksLeft: 3 },
      { type: 'stopped' },
    ] as RecordingAction[]);
    expect(state.live).toEqual({ sessionId: 's1', segments: ['one', 'two'] });
    expect(state).toMatchObject({ percent: 0, afterStop: { chunksLeft: null, status: null }, ownRecording: false });
    expect(recordingReducer(state, { type: 'segment', sessionId: 's2', text: 'other' }).live).toEqual({ sessionId: 's2', segments: ['other'] });
    expect(recordingReducer(state, { type: 'reset', error: 'Microphone lost' })).toMatchObject({
      live: { sessionId: null, segments: [] },
      error: 'Microphone lost',
    });
  });

  it('progress without a chunk count keeps the count already told, and the status beside it', () => {
    const state = run(recordingReducer, RECORDING_START, [
      { type: 'progress', percent: 10, chunksLeft: 2 },
      { type: 'status', status: 'Joining the parts' },
      { type: 'progress', percent: 60, chunksLeft: null },
    ] as RecordingAction[]);
    expect(state).toMatchObject({ percent: 60, afterStop: { chunksLeft: 2, status: 'Joining the parts' } });
  });

  it("a new stage's bar starts from nothing; the same stage told again keeps its percent", () => {
    const speakers = run(recordingReducer, RECORDING_START, [
      { type: 'progress', percent: 100, chunksLeft: 0 },
      { type: 'status', status: 'Identifying speakers…' },
    ] as RecordingAction[]);
    expect(speakers.percent).toBe(0);
    const moved = recordingReducer(speakers, { type: 'progress', percent: 45, chunksLeft: null });
    expect(recordingReducer(moved, { type: 'status', status: 'Identifying speakers…' }).percent).toBe(45);
  });

  it('the quiet flag outlives levels the meter does not show, and goes at the first one it does', () => {
    const cases: Array<[number, boolean]> = [
      [0, true],
      [0.0005, true],
      [0.002, false],
      [0.3, false],
    ];
    const quiet = recordingReducer(RECORDING_START, { type: 'quiet' });
    for (const [level, stays] of cases) {
      expect(recordingReducer(quiet, { type: 'mic-level', level }).quiet, String(level)).toBe(stays);
    }
    // A level never raises the flag by itself.
    expect(recordingReducer(RECORDING_START, { type: 'mic-level', level: 0 }).quiet).toBe(false);
  });
});
