// The one application-wide state of the session panel: whether it is open, whose session it
// shows and where that session stands. The patient page, the session cards, the pending notes,
// the note import and the activity pill open the panel through these operations.

import {
  createContext,
  useCallback,
  useContext,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { invokeCommand } from '../api/client';
import type { Session } from '../api/records';
import { emitWindowEvent } from '../events/window';
import { TEXT } from '../texts';

export type RecordingLifecycle =
  | 'ready'
  | 'recording'
  | 'paused'
  | 'transcribing'
  | 'transcribed'
  | 'queued'
  | 'generating'
  | 'review';

export interface PanelState {
  panelOpen: boolean;
  lifecycle: RecordingLifecycle | null;
  patientId: string | null;
  /** The stored name, unmasked. */
  patientName: string | null;
  session: Session | null;
  sessionInstructions: string;
}

export interface Recording extends PanelState {
  openPanel(patientId: string, patientName: string, instructions?: string): void;
  openSession(session: Session, patientId: string, patientName: string, instructions?: string): void;
  restoreRecording(session: Session, patientName: string, instructions: string, paused: boolean): void;
  closePanel(): void;
  /** Hides the panel but keeps what it follows, so a running job goes on and can be shown again. */
  hidePanel(): void;
  setLifecycle(lifecycle: RecordingLifecycle | null): void;
  setSession(session: Session | null): void;
  setSessionInstructions(instructions: string): void;
}

const CLOSED: PanelState = {
  panelOpen: false,
  lifecycle: null,
  patientId: null,
  patientName: null,
  session: null,
  sessionInstructions: '',
};

function lifecycleOf(session: Session): RecordingLifecycle {
  if (session.status === 'transcribed') return 'transcribed';
  if (session.status === 'recorded') return 'transcribing';
  return 'review';
}

const RecordingContext = createContext<Recording | null>(null);

export function RecordingProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<PanelState>(CLOSED);
  const current = useRef(state);
  current.current = state;

  const markReviewed = useCallback((opened: Session) => {
    invokeCommand('cmd_mark_note_reviewed', { sessionId: opened.id }).then(
      (answer) => {
        if (!answer || answer.note_reviewed_at === opened.note_reviewed_at) return;
        setState((now) => {
          const held = now.session;
          // The newer record wins: the answer only when it is the same session and not older.
          const newer =
            held && held.id === answer.id && answer.updated_at >= held.updated_at ? answer : held;
          return newer === held ? now : { ...now, session: newer };
        });
        emitWindowEvent('session-updated', answer);
      },
      () => undefined,
    );
  }, []);

  const openPanel = useCallback((patientId: string, patientName: string, instructions = '') => {
    setState({
      panelOpen: true,
      lifecycle: 'ready',
      patientId,
      patientName,
      session: null,
      sessionInstructions: instructions,
    });
  }, []);

  const openSession = useCallback(
    (session: Session, patientId: string, patientName: string, instructions = '') => {
      const now = current.current;
      const running = now.lifecycle === 'recording' || now.lifecycle === 'paused';
      // A panel hidden during a job still follows that session: showing it again is all.
      const hidden = !now.panelOpen && now.lifecycle !== null;
      if ((running || hidden) && now.session?.id === session.id) {
        setState({ ...now, panelOpen: true });
        return;
      }
      setState({
        panelOpen: true,
        lifecycle: lifecycleOf(session),
        patientId,
        patientName,
        session,
        sessionInstructions: instructions,
      });
      if (session.status !== 'recording' && session.status !== 'recorded') markReviewed(session);
    },
    [markReviewed],
  );

  const restoreRecording = useCallback(
    (session: Session, patientName: string, instructions: string, paused: boolean) => {
      setState({
        panelOpen: true,
        lifecycle: paused ? 'paused' : 'recording',
        patientId: session.patient_id,
        patientName,
        session,
        sessionInstructions: instructions,
      });
    },
    [],
  );

  const closePanel = useCallback(() => setState(CLOSED), []);
  const hidePanel = useCallback(() => setState((now) => (now.panelOpen ? { ...now, panelOpen: false } : now)), []);
  const setLifecycle = useCallback(
    (lifecycle: RecordingLifecycle | null) => setState((now) => ({ ...now, lifecycle })),
    [],
  );
  const setSession = useCallback(
    (session: Session | null) => setState((now) => ({ ...now, session })),
    [],
  );
  const setSessionInstructions = useCallback(
    (sessionInstructions: string) => setState((now) => ({ ...now, sessionInstructions })),
    [],
  );

  const value = useMemo<Recording>(
    () => ({
      ...state,
      openPanel,
      openSession,
      restoreRecording,
      closePanel,
      hidePanel,
      setLifecycle,
      setSession,
      setSessionInstructions,
    }),
    [state, openPanel, openSession, restoreRecording, closePanel, hidePanel, setLifecycle, setSession, setSessionInstructions],
  );

  return <RecordingContext.Provider value={value}>{children}</RecordingContext.Provider>;
}

export function useRecording(): Recording {
  const value = useContext(RecordingContext);
  if (!value) throw new Error(TEXT.noRecordingProvider);
  return value;
}
