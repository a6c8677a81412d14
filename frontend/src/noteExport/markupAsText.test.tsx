// What the model or the clinician wrote goes onto paper and into files as the characters it is:
// a tag in a section is never an element of the printed page, and the text export keeps it as
// written.
import { render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup } from '@testing-library/react';
import { makePatient, makeSession } from '../test/fixtures';
import { NotePrintLayout } from './NotePrintLayout';
import { noteAsText, storedTexts } from './noteText';

afterEach(cleanup);

const MARKUP = '<script src="https://x.example/a.js"></script><img src=x onerror="alert(1)"><b>bold</b>';

describe('markup in a note', () => {
  it('prints as text on the printable page', () => {
    const patient = makePatient({ id: 'p1', name: 'Robin Vale' });
    const session = makeSession({ patient_id: 'p1', note_format: 'soap', note_plan: MARKUP, note_subjective: '00:12:34' });
    render(<NotePrintLayout patient={patient} session={session} header={[]} texts={storedTexts(session)} />);
    const page = document.getElementById('print-note');
    expect(page).not.toBeNull();
    expect(page!.querySelector('script, img, b')).toBeNull();
    expect(page!.textContent).toContain(MARKUP);
  });

  it('stays as written in the text export', () => {
    const session = makeSession({ patient_id: 'p1', note_format: 'soap', note_plan: MARKUP });
    expect(noteAsText([], session, storedTexts(session))).toContain(MARKUP);
  });
});
