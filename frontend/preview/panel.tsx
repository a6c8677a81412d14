// The session panel's writing stages on the fake bridge: the transcript editor, a note being
// generated, a finished note and a finalized one.

import { useEffect } from 'react';
import type { Session } from '../src/api/records';
import { SessionPanelAfterRecording } from '../src/panel/SessionPanelAfterRecording';
import { PrivacyProvider } from '../src/providers/privacy';
import { RecordingProvider, useRecording } from '../src/providers/sessionPanel';
import { TerminologyProvider } from '../src/providers/terminology';
import { MemoryRouter } from '../src/router/router';
import type { FakeBridge } from '../src/test/fakeBridgeCore';
import { makePatient, makeSession } from '../src/test/fixtures';

const patient = makePatient({
  id: 'p-ada',
  name: 'Ada Lovelace',
  diagnoses: [{ code: 'F41.1', label: 'Generalized anxiety disorder' }],
});

const TURNS = [
  { speaker: 'Therapist', text: 'How did the week go since we last met?', start_cs: 0, end_cs: 400 },
  { speaker: 'Client', text: 'Better, mostly. I slept through four nights, which has not happened in a while.', start_cs: 400, end_cs: 1500 },
  { speaker: 'Therapist', text: 'That is a real change. What was different on those nights?', start_cs: 1500, end_cs: 2100 },
  { speaker: 'Speaker C', text: 'I stopped checking work email after nine. <b>Not</b> easy.', start_cs: 2100, end_cs: 3000 },
  { speaker: null, text: 'Inaudible.', start_cs: 3000, end_cs: 3100 },
];

const NOTE: Partial<Session> = {
  note_format: 'soap',
  note_subjective: 'Client reports sleeping through four nights this week after limiting work email after 9 PM.',
  note_objective: 'Alert and engaged; affect brighter than at the last session. Speech normal in rate and tone.',
  note_assessment: 'Sleep hygiene changes appear effective; anxiety symptoms reduced in frequency.',
  note_plan: 'Continue the evening email limit; keep a sleep diary; review in one week.',
  session_summary: '- Slept through four nights\n- Stopped email after 9 PM\n- Sleep diary next',
  note_field_meta: JSON.stringify({ plan: { source: 'edited', at: 1772700000 } }),
  transcript: TURNS.map((t) => `${t.speaker ?? 'Unlabeled'}: ${t.text}`).join('\n'),
};

function session(fields: Partial<Session>): Session {
  return makeSession({
    id: 's-preview',
    patient_id: patient.id,
    status: 'transcribed',
    transcript: NOTE.transcript,
    transcript_turns: TURNS,
    audio_path: '/recordings/s-preview.m4a',
    ...fields,
  });
}

export const PANEL_SCENES: Record<string, { session: Session; arrange?(fake: FakeBridge): void }> = {
  'panel-transcript': { session: session({}) },
  'panel-generating': {
    session: session({}),
    arrange(fake) {
      fake.answer('cmd_note_gen_state', 'generating');
      let n = 0;
      const words = 'SUBJECTIVE: Client reports sleeping through four nights this week after limiting work email. '.split(' ');
      const timer = setInterval(() => {
        fake.emit('notes-token', { session_id: 's-preview', token: `${words[n % words.length]} ` });
        if (++n > 400) clearInterval(timer);
      }, 60);
    },
  },
  'panel-note': { session: session({ status: 'notes-ready', note_unreviewed: true, ...NOTE }) },
  'panel-finalized': { session: session({ status: 'finalized', ...NOTE, audio_path: null, note_objective: '' }) },
};

function Host({ start }: { start: Session }) {
  const recording = useRecording();
  // The starting session is opened once, as the panel's host opens it on mount.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => recording.openSession(start, patient.id, patient.name), []);
  if (!recording.session) return null;
  return (
    <div style={{ maxWidth: 720, height: '100vh', margin: '0 auto', display: 'flex', flexDirection: 'column', padding: 16 }}>
      <SessionPanelAfterRecording session={recording.session} patient={patient} />
    </div>
  );
}

export function answerPanel(fake: FakeBridge): void {
  fake
    .answer('get_patient', patient)
    .answer('cmd_mark_note_reviewed', null)
    .answer('cmd_note_gen_state', null)
    .answer('cmd_get_note_format', 'soap')
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('cmd_update_session_transcript_turns', ({ turns }) => session({ transcript_turns: turns as Session['transcript_turns'] }))
    .answer('cmd_save_notes', (args) => session({ status: 'notes-ready', ...NOTE, note_plan: String(args.plan) }));
}

export function PanelScene({ start }: { start: Session }) {
  return (
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter>
            <Host start={start} />
          </MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>
  );
}
