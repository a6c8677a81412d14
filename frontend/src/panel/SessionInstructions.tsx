// What the therapist asks of this session's note, and saving it as the default for the client
// or for every client.

import { useEffect, useState } from 'react';
import { confirmDialog } from '../api/framework';
import { notesApi, patientsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { emitWindowEvent } from '../events/window';
import { usePrivacy } from '../providers/privacy';
import { useRecording } from '../providers/sessionPanel';
import { useTerminology } from '../providers/terminology';

export function SessionInstructions({ patient }: { patient: Patient | null }) {
  const recording = useRecording();
  const { sessionInstructions } = recording;
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const [instructionsSaved, setInstructionsSaved] = useState(false);

  useEffect(() => {
    if (!instructionsSaved) return;
    const timer = setTimeout(() => setInstructionsSaved(false), 2000);
    return () => clearTimeout(timer);
  }, [instructionsSaved]);

  const saveDefault = async (scope: 'patient' | 'global') => {
    const text = sessionInstructions;
    if (scope === 'patient') {
      if (!patient) return;
      const ok = await confirmDialog(
        fill(
          "Save these instructions as the note prompt for {name}? They'll prefill this box each session for this {term} — you can still edit them per session.",
          { name: maskName(patient.name) },
        ),
        { title: fill('Save as {term} default'), kind: 'info' },
      ).catch(() => false);
      if (!ok) return;
      try {
        await patientsApi.setNotePrompt(patient.id, text);
        emitWindowEvent('patient-note-prompt-changed', { patientId: patient.id, prompt: text });
        setInstructionsSaved(true);
      } catch {
        // Nothing is shown: the box keeps the text for this session.
      }
      return;
    }
    const ok = await confirmDialog(fill('This will be saved to your settings as a global default that applies to all {terms}.'), {
      title: 'Save as global default',
      kind: 'info',
    }).catch(() => false);
    if (!ok) return;
    notesApi.setNoteCustomInstructions(text).then(() => setInstructionsSaved(true), () => undefined);
  };

  return (
    <section className="session-instructions">
      <div className="note-block__label-row">
        <label className="note-block__label" htmlFor="session-instructions">
          Session instructions <span className="muted">(optional)</span>
        </label>
        {sessionInstructions.trim() !== '' &&
          (instructionsSaved ? (
            <span className="muted small">Saved!</span>
          ) : (
            <span className="inline-actions">
              {patient && (
                <button type="button" className="link-button" onClick={() => void saveDefault('patient')}>
                  {fill('Save as {term} default')}
                </button>
              )}
              <button type="button" className="link-button" onClick={() => void saveDefault('global')}>
                Save as global default
              </button>
            </span>
          ))}
      </div>
      <textarea
        id="session-instructions"
        className="note-textarea session-instructions__box"
        rows={3}
        value={sessionInstructions}
        placeholder={fill("e.g. 'Focus on medication discussion' or 'Do not include details about {term's} daughter'")}
        onChange={(event) => recording.setSessionInstructions(event.target.value)}
      />
    </section>
  );
}
