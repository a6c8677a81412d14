// A patient's sessions on the patient page: one row per session with its number, date, time,
// length, tags and status, its transcription while it waits for one, and a manage block for its
// office, billing code and stored data.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { failureText } from '../api/failure';
import { sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { useRecording } from '../providers/recording';
import { templateSections } from '../templates/builtin';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { formatClockTime, formatShortDate, parseTimestamp } from '../ui/dates';
import { durationText, STATUS_LABELS } from './format';
import { SessionCptPicker } from './SessionCptPicker';
import { NoteExportActions } from '../noteExport/NoteExportActions';
import { SessionOfficePicker } from './SessionOfficePicker';
import { SessionTimeEditor } from './SessionTimeEditor';
import './sessionCard.css';
import { TranscriptionStatus } from './TranscriptionStatus';
import { ErrorLine } from '../ui/ErrorLine';
import './sessions.css';

export interface SessionListProps {
  sessions: Session[];
  patient: Patient;
  search?: string;
  numbers: Map<string, number>;
  highlightedId?: string | null;
  onSessionChanged(session: Session): void;
  onSessionDeleted(sessionId: string): void;
}

export function SessionList({
  sessions,
  patient,
  search,
  numbers,
  highlightedId,
  onSessionChanged,
  onSessionDeleted,
}: SessionListProps) {
  // A row's own newer copy wins over an older one handed down by the page.
  const [reported, setReported] = useState<Map<string, Session>>(new Map());
  const [deleted, setDeleted] = useState<Set<string>>(new Set());
  const rows = sessions
    .filter((session) => !deleted.has(session.id))
    .map((session) => {
      const own = reported.get(session.id);
      return own && own.updated_at >= session.updated_at ? own : session;
    });

  if (rows.length === 0) {
    return (
      <div className="session-list__empty">
        <p>{TEXT.noSessions}</p>
        <p className="small muted">{TEXT.noSessionsLine}</p>
      </div>
    );
  }

  const changed = (session: Session) => {
    setReported((now) => new Map(now).set(session.id, session));
    onSessionChanged(session);
  };
  const removed = (sessionId: string) => {
    setDeleted((now) => new Set(now).add(sessionId));
    onSessionDeleted(sessionId);
  };

  return (
    <ul className="session-list">
      {rows.map((session, index) => (
        <SessionCard
          key={session.id}
          session={session}
          patient={patient}
          number={numbers.get(session.id) ?? rows.length - index}
          search={search}
          highlighted={session.id === highlightedId}
          onChanged={changed}
          onDeleted={removed}
        />
      ))}
    </ul>
  );
}

function openable(session: Session): boolean {
  return (
    session.status === 'transcribed' ||
    session.status === 'notes-ready' ||
    session.status === 'finalized' ||
    !!session.transcript
  );
}

/** The searched fields of a session, in order, with their labels. */
function searchedFields(session: Session): { label: string; text: string }[] {
  return [
    { label: 'Transcript', text: session.transcript ?? '' },
    ...templateSections(session.note_format).map((section) => ({
      label: section.label,
      text: session[section.key] ?? '',
    })),
    { label: 'Recap', text: session.session_summary ?? '' },
  ];
}

/** The first searched field holding the query, cut around the match. */
export function searchSnippet(session: Session, search: string): ReactNode | null {
  const query = search.toLowerCase();
  for (const field of searchedFields(session)) {
    if (!field.text) continue;
    const at = field.text.toLowerCase().indexOf(query);
    if (at < 0) continue;
    const from = Math.max(0, at - 30);
    const to = Math.min(field.text.length, at + query.length + 50);
    return (
      <>
        {`${field.label}: `}
        {from > 0 && '…'}
        {field.text.slice(from, at)}
        <mark>{field.text.slice(at, at + query.length)}</mark>
        {field.text.slice(at + query.length, to)}
        {to < field.text.length && '…'}
      </>
    );
  }
  return null;
}

function SessionCard({
  session,
  patient,
  number,
  search,
  highlighted,
  onChanged,
  onDeleted,
}: {
  session: Session;
  patient: Patient;
  number: number;
  search?: string;
  highlighted: boolean;
  onChanged(session: Session): void;
  onDeleted(sessionId: string): void;
}) {
  const recording = useRecording();
  const { fill } = useTerminology();
  const [manageOpen, setManageOpen] = useState(false);
  const row = useRef<HTMLLIElement>(null);

  useEffect(() => {
    if (highlighted) row.current?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [highlighted]);

  const canOpen = openable(session);
  const open = () => {
    if (canOpen) recording.openSession(session, patient.id, patient.name, patient.note_prompt ?? '');
  };

  // A change made on the row also reaches the session view when it shows this session.
  function changedHere(changed: Session) {
    if (recording.session?.id === changed.id) recording.setSession(changed);
    onChanged(changed);
  }

  const start = parseTimestamp(session.started_at || session.recorded_at);
  let second: ReactNode;
  if (search) {
    const recorded = parseTimestamp(session.recorded_at);
    second = searchSnippet(session, search) ?? (
      <>
        {recorded ? `${formatShortDate(recorded)} · ${formatClockTime(recorded)}` : ''}
        {' · '}
        {TEXT.durationLabel}
        {durationText(session.duration_sec)}
      </>
    );
  } else {
    // When the card is narrow the date keeps the first line and the time with its duration the
    // second: the time is never cut short, and no line begins with a separator.
    second = (
      <>
        <span className="session-card__part">
          {start ? formatShortDate(start) : ''}
          {' ·'}
        </span>
        <span className="session-card__part">
          <SessionTimeEditor session={session} onChange={changedHere} />
          {' · '}
          {durationText(session.duration_sec)}
        </span>
      </>
    );
  }

  const shown = recording.panelOpen && recording.session?.id === session.id;
  const classes = [
    'session-card',
    canOpen ? 'session-card--openable' : '',
    session.status === 'transcribed' ? 'session-card--waiting' : '',
    shown ? 'session-card--shown' : '',
    highlighted ? 'session-card--highlighted' : '',
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <li ref={row} className={classes} data-session-id={session.id}>
      <div className="session-card__main" onClick={open}>
        <div className="session-card__text">
          <p className="session-card__title">{fill(TEXT.sessionNumber, { n: number })}</p>
          <div className={search ? 'session-card__line small muted' : 'session-card__line session-card__line--parts small muted'}>
            {second}
          </div>
        </div>
        <div className="session-card__side">
          {session.status === 'recorded' && <TranscriptionStatus session={session} onTranscribed={onChanged} />}
          {session.source.startsWith('imported') && <span className="tag">{TEXT.importedTag}</span>}
          {session.source === 'typed' && <span className="tag">{TEXT.typedTag}</span>}
          {session.note_unreviewed && (
            <span className="session-card__new small" title={TEXT.newTooltip} aria-label={TEXT.newLabel}>
              <span className="status-dot status-dot--sage" />
              {TEXT.newTag}
            </span>
          )}
          <span className={`badge badge--${session.status}`}>{STATUS_LABELS[session.status]}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={TEXT.manageSession}
            aria-expanded={manageOpen}
            onClick={(event) => {
              event.stopPropagation();
              setManageOpen((now) => !now);
            }}
          >
            ···
          </button>
        </div>
      </div>
      {manageOpen && (
        <div className="session-card__manage">
          <SessionOfficePicker session={session} onChange={changedHere} />
          <SessionCptPicker session={session} onChange={changedHere} />
          <StoredData
            session={session}
            onChanged={onChanged}
            onDeleted={onDeleted}
            closeIfShown={() => {
              if (recording.session?.id === session.id) recording.closePanel();
            }}
          />
          <NoteExportActions session={session} patient={patient} onSessionChanged={onChanged} />
        </div>
      )}
    </li>
  );
}

type Deletion = 'audio' | 'transcript' | 'session';

const NOTHING_STORED = 'no audio or transcript';

const DELETIONS: Record<Deletion, { offer: string; question: string }> = {
  audio: { offer: 'Delete audio', question: 'Delete audio file?' },
  transcript: { offer: 'Delete transcript', question: 'Delete transcript?' },
  session: { offer: 'Delete session', question: 'Permanently delete recording, transcript, and notes?' },
};

/**
 * The three deletions of a session's stored data, one confirmation open at a time. A failed
 * deletion says why next to the line, so the row staying as it was is not mistaken for success.
 */
function StoredData({
  session,
  onChanged,
  onDeleted,
  closeIfShown,
}: {
  session: Session;
  onChanged(session: Session): void;
  onDeleted(sessionId: string): void;
  closeIfShown(): void;
}) {
  const [asking, setAsking] = useState<Deletion | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async (which: Deletion) => {
    setBusy(true);
    setError(null);
    try {
      if (which === 'audio') {
        onChanged(await sessionsApi.deleteAudio(session.id));
      } else if (which === 'transcript') {
        const changed = await sessionsApi.deleteTranscript(session.id);
        closeIfShown();
        onChanged(changed);
      } else {
        await sessionsApi.deleteSession(session.id);
        closeIfShown();
        onDeleted(session.id);
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
      setAsking(null);
    }
  };

  const offered: Deletion[] = [];
  if (session.audio_path) offered.push('audio');
  if (session.transcript && session.status !== 'recording') offered.push('transcript');
  offered.push('session');

  return (
    <div className="stored-data small">
      <div className="stored-data__line">
        <span className="muted">Stored data:</span>
        {/* Without audio or transcript the line would end at its colon. */}
        {offered.length === 1 && <span className="muted">{NOTHING_STORED}</span>}
        {offered.map((which) =>
          asking === which ? (
            <span key={which} className="stored-data__ask">
              {DELETIONS[which].question}{' '}
              <button type="button" className="link-button link-button--danger" disabled={busy} onClick={() => void run(which)}>
                {busy ? 'Deleting…' : 'Delete'}
              </button>{' '}
              <button type="button" className="link-button" disabled={busy} onClick={() => setAsking(null)}>
                Cancel
              </button>
            </span>
          ) : (
            <button
              key={which}
              type="button"
              className={`link-button${which === 'session' ? ' link-button--danger stored-data__end' : ''}`}
              disabled={busy}
              onClick={() => {
                setError(null);
                setAsking(which);
              }}
            >
              {DELETIONS[which].offer}
            </button>
          ),
        )}
      </div>
      <ErrorLine text={error} />
    </div>
  );
}
