// The session panel's state as two reducers: the new-session form's choices, and the recording
// with its transcription after the stop. Each action names a step of the panel's life, so what a
// step resets is written once.

import type { LoopbackStatus, Session, SessionSetting, SessionType } from '../api/records';
import { sessionTimeFields, type SessionTimeForm } from '../sessions/times';
import { litBars } from './meter';

export interface NewSessionState {
  // Type and setting outlive each session shown; the rest is set up again for each one.
  sessionType: SessionType;
  setting: SessionSetting;
  mode: 'record' | 'type';
  cptOverride: string | null;
  backdating: boolean;
  backForm: SessionTimeForm;
  backError: string | null;
  micInUse: boolean;
  lastSession: Session | null;
}

export type NewSessionAction =
  | { type: 'reset' }
  | { type: 'prepared'; lastSession: Session | null; setting: SessionSetting | undefined; micInUse: boolean }
  | { type: 'session-type'; value: SessionType }
  | { type: 'setting'; value: SessionSetting }
  | { type: 'mode'; value: 'record' | 'type' }
  | { type: 'cpt'; value: string | null }
  /** `at` is when the box was ticked: the times start there. */
  | { type: 'backdating'; on: boolean; at: Date }
  | { type: 'back-form'; form: SessionTimeForm }
  | { type: 'back-error'; message: string }
  | { type: 'started' };

export const NEW_SESSION_START: NewSessionState = {
  sessionType: 'individual',
  setting: 'in-person',
  mode: 'record',
  cptOverride: null,
  backdating: false,
  backForm: { date: '', start: '', end: '' },
  backError: null,
  micInUse: false,
  lastSession: null,
};

export function newSessionReducer(state: NewSessionState, action: NewSessionAction): NewSessionState {
  switch (action.type) {
    case 'reset':
      return { ...state, lastSession: null, micInUse: false, mode: 'record', backdating: false, backError: null, cptOverride: null };
    case 'prepared':
      return {
        ...state,
        lastSession: action.lastSession,
        setting: action.setting ?? state.setting,
        micInUse: action.micInUse,
      };
    case 'session-type':
      // Another type has another default code: an override chosen for the old one goes.
      return {
        ...state,
        sessionType: action.value,
        cptOverride: action.value !== state.sessionType ? null : state.cptOverride,
      };
    case 'setting':
      return { ...state, setting: action.value };
    case 'mode':
      return { ...state, mode: action.value };
    case 'cpt':
      return { ...state, cptOverride: action.value };
    case 'backdating':
      return action.on
        ? { ...state, backdating: true, backForm: sessionTimeFields(action.at, action.at), backError: null }
        : { ...state, backdating: false };
    case 'back-form':
      return { ...state, backForm: action.form };
    case 'back-error':
      return { ...state, backError: action.message };
    case 'started':
      return { ...state, backdating: false, cptOverride: null };
  }
}

export interface AfterStop {
  /** The chunks left to transcribe, once the back end has said. */
  chunksLeft: number | null;
  /** The back end's own words for what it is doing. */
  status: string | null;
}

export interface RecordingState {
  elapsed: number;
  micLevel: number;
  farLevel: number;
  farEnd: LoopbackStatus | null;
  quiet: boolean;
  stopping: boolean;
  /** A recording this panel started runs: the elapsed time is polled even before the lifecycle says so. */
  ownRecording: boolean;
  warningOpen: boolean;
  error: string | null;
  // The live text and the session it belongs to: it stands in for that session's transcript
  // after recording, never for another session's.
  live: { sessionId: string | null; segments: string[] };
  percent: number;
  afterStop: AfterStop;
}

export type RecordingAction =
  /** The panel is ready for a new session; `error` is one that outlived the reset. */
  | { type: 'reset'; error: string | null }
  | { type: 'mic-level'; level: number }
  | { type: 'far-level'; level: number }
  | { type: 'quiet' }
  | { type: 'segments'; sessionId: string | null; segments: string[] }
  | { type: 'segment'; sessionId: string; text: string }
  | { type: 'progress'; percent: number; chunksLeft: number | null }
  | { type: 'status'; status: string }
  | { type: 'elapsed'; seconds: number }
  | { type: 'warning'; open: boolean }
  | { type: 'stopping'; on: boolean }
  | { type: 'stopped' }
  | { type: 'start-answered'; farEnd: LoopbackStatus | null }
  | { type: 'recording'; sessionId: string }
  | { type: 'error'; text: string | null };

const NO_AFTER_STOP: AfterStop = { chunksLeft: null, status: null };

export const RECORDING_START: RecordingState = {
  elapsed: 0,
  micLevel: 0,
  farLevel: 0,
  farEnd: null,
  quiet: false,
  stopping: false,
  ownRecording: false,
  warningOpen: false,
  error: null,
  live: { sessionId: null, segments: [] },
  percent: 0,
  afterStop: NO_AFTER_STOP,
};

/** The live text after a change for `sessionId`: another session's text is not built on. */
function liveText(state: RecordingState, sessionId: string | null, next: (segments: string[]) => string[]) {
  const base = state.live.sessionId === sessionId ? state.live.segments : [];
  return { sessionId, segments: next(base) };
}

export function recordingReducer(state: RecordingState, action: RecordingAction): RecordingState {
  switch (action.type) {
    case 'reset':
      return {
        ...state,
        elapsed: 0,
        micLevel: 0,
        live: { sessionId: null, segments: [] },
        error: action.error,
        percent: 0,
        afterStop: NO_AFTER_STOP,
      };
    case 'mic-level':
      // The microphone hears something again: the warning about its silence no longer holds.
      return { ...state, micLevel: action.level, quiet: state.quiet && litBars(action.level) === 0 };
    case 'far-level':
      return { ...state, farLevel: action.level };
    case 'quiet':
      return { ...state, quiet: true };
    case 'segments':
      return { ...state, live: liveText(state, action.sessionId, () => action.segments) };
    case 'segment':
      return { ...state, live: liveText(state, action.sessionId, (list) => [...list, action.text]) };
    case 'progress':
      return {
        ...state,
        percent: action.percent,
        afterStop: action.chunksLeft !== null ? { ...state.afterStop, chunksLeft: action.chunksLeft } : state.afterStop,
      };
    case 'status':
      // Another stage starts from nothing: the last one's percent is not its progress.
      return {
        ...state,
        percent: action.status === state.afterStop.status ? state.percent : 0,
        afterStop: { ...state.afterStop, status: action.status },
      };
    case 'elapsed':
      return { ...state, elapsed: action.seconds };
    case 'warning':
      return { ...state, warningOpen: action.open };
    case 'stopping':
      return { ...state, stopping: action.on };
    case 'stopped':
      return { ...state, ownRecording: false, elapsed: 0, micLevel: 0, warningOpen: false, percent: 0, afterStop: NO_AFTER_STOP };
    case 'start-answered':
      return { ...state, farEnd: action.farEnd, warningOpen: false };
    case 'recording':
      return {
        ...state,
        ownRecording: true,
        quiet: false,
        elapsed: 0,
        live: liveText(state, action.sessionId, () => []),
      };
    case 'error':
      return { ...state, error: action.text };
  }
}
