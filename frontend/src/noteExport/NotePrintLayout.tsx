// The printable note: attached to the document body, outside the interface's root, only while a
// PDF is printed. On screen it is never shown; in print it is the only thing on the paper.

import { createPortal } from 'react-dom';
import type { Patient, Session } from '../api/records';
import { templateSections } from '../templates/builtin';
import { formatLongDate, parseLocalDate } from '../ui/dates';
import './print.css';
import { dateOfService, exportedTimeRange, type HeaderEntry, type NoteTexts } from './noteText';

export function NotePrintLayout({
  patient,
  session,
  header,
  texts,
}: {
  patient: Patient;
  session: Session;
  header: HeaderEntry[];
  texts: NoteTexts;
}) {
  const client = header.find((entry) => entry.field === 'client');
  const dob = patient.dob ? parseLocalDate(patient.dob) : null;
  const times = exportedTimeRange(session);
  const facts: [string, string][] = [];
  if (dob) facts.push(['Date of birth', formatLongDate(dob)]);
  facts.push(['Date of service', dateOfService(session)]);
  if (times) facts.push(['Session time', times]);
  for (const entry of header) {
    if (entry.field !== 'client') facts.push([entry.label, entry.value]);
  }
  return createPortal(
    <div id="print-note">
      {client && <p className="print-note__client">{client.value}</p>}
      <table className="print-note__facts">
        <tbody>
          {facts.map(([label, value]) => (
            <tr key={label}>
              <th scope="row">{label}</th>
              <td>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <hr className="print-note__rule" />
      {templateSections(session.note_format).map((section) => (
        <section key={section.fieldId} className="print-note__section">
          <h2 className="print-note__label">{section.label.toUpperCase()}</h2>
          <div className="print-note__text">{texts[section.key].trim() ? texts[section.key] : '—'}</div>
        </section>
      ))}
    </div>,
    document.body,
  );
}
