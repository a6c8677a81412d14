// The export actions of a note: Copy, Export Text and Export PDF, each with its dialogs. The
// note view places these in its header; they take the note's current texts and a way to
// flush pending edits, so that the text and the PDF of one moment hold the same note.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { exportHeaderApi, EXPORT_HEADER_FIELDS, type ExportHeaderField } from '../api/exportHeader';
import { failureText } from '../api/failure';
import { saveFileDialog } from '../api/framework';
import { officesApi } from '../api/groups';
import type { Office, Patient, Session } from '../api/records';
import { durationWarning, effectiveCptCode, sessionMinutes, warningText } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { ExportNoteDialog, missingFacts, type ExportKind, type MissingFacts } from './ExportNoteDialog';
import { NotePrintLayout } from './NotePrintLayout';
import { NoticeLine, useFadingNotice } from '../ui/notice';
import {
  buildExportHeader,
  canExport,
  exportFileName,
  noteAsText,
  storedTexts,
  unsetHeaderFields,
  type HeaderContext,
  type NoteTexts,
} from './noteText';


interface DialogState {
  kind: ExportKind;
  missing: MissingFacts | null;
}

export function NoteExportActions({
  session,
  patient,
  texts,
  flushEdits,
  onNotice,
  onPatientChanged,
  onSessionChanged,
}: {
  session: Session;
  patient: Patient | null;
  /** The editor's texts at this moment; the stored ones when not given. */
  texts?: NoteTexts;
  /** Saves pending edits; both exports wait for it first. */
  flushEdits?: () => Promise<void>;
  /** Shows a notice in the note view's banner; a line of its own here when not given. */
  onNotice?: (text: string) => void;
  onPatientChanged?: (patient: Patient) => void;
  onSessionChanged?: (session: Session) => void;
}) {
  const [selected, setSelected] = useState<ExportHeaderField[]>([...EXPORT_HEADER_FIELDS]);
  const [offices, setOffices] = useState<Office[]>([]);
  const [therapistName, setTherapistName] = useState('');
  const [licenseNumber, setLicenseNumber] = useState('');
  const [copied, setCopied] = useState(false);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [printing, setPrinting] = useState(false);
  const [ownNotice, showOwnNotice] = useFadingNotice();
  const [current, setCurrent] = useState({ patient, session });
  const keptPath = useRef<string | null>(null);
  const defaults = useCptDefaults();
  const noteTexts = texts ?? storedTexts(current.session);

  useEffect(() => setCurrent({ patient, session }), [patient, session]);

  const notice = useCallback(
    (text: string) => {
      if (onNotice) return onNotice(text);
      showOwnNotice(text);
    },
    [onNotice, showOwnNotice],
  );

  const loadFields = useCallback(async () => {
    if (!patient) return;
    try {
      setSelected(await exportHeaderApi.effective(patient.id));
    } catch {
      // The choice shown stays as it was.
    }
  }, [patient]);

  useEffect(() => {
    void loadFields();
    const profile = () => {
      invokeCommand('cmd_get_config', { key: 'therapist_name' }).then((v) => setTherapistName(v ?? ''), () => undefined);
      invokeCommand('cmd_get_config', { key: 'license_number' }).then((v) => setLicenseNumber(v ?? ''), () => undefined);
    };
    const listOffices = () => officesApi.list().then(setOffices, () => undefined);
    profile();
    listOffices();
    window.addEventListener('profile-updated', profile);
    window.addEventListener('offices-updated', listOffices);
    return () => {
      window.removeEventListener('profile-updated', profile);
      window.removeEventListener('offices-updated', listOffices);
    };
  }, [loadFields]);

  const cptCode = effectiveCptCode(current.session.cpt_code, current.session.session_type, defaults);
  const context: HeaderContext = {
    patient: current.patient,
    session: current.session,
    offices,
    therapistName,
    licenseNumber,
    cptCode,
  };
  const header = current.patient ? buildExportHeader(selected, context) : [];
  const warning = durationWarning(cptCode, sessionMinutes(current.session));

  // The printable note is in the page from the next frame on; the PDF is printed then.
  useEffect(() => {
    if (!printing) return;
    const frame = window.requestAnimationFrame(() => {
      const path = keptPath.current;
      keptPath.current = null;
      if (!path) {
        setPrinting(false);
        return;
      }
      invokeCommand('cmd_print_to_pdf', { filePath: path }).then(
        () => {
          notice('PDF saved.');
          setPrinting(false);
        },
        (pdfFailure) => {
          console.error('Direct PDF export failed; opening the print dialog instead', pdfFailure);
          invokeCommand('cmd_print_page').catch((printFailure) => {
            console.error(printFailure);
            notice(failureText(pdfFailure));
            setPrinting(false);
          });
        },
      );
    });
    return () => window.cancelAnimationFrame(frame);
  }, [printing, notice]);

  useEffect(() => {
    const after = () => setPrinting(false);
    window.addEventListener('afterprint', after);
    return () => window.removeEventListener('afterprint', after);
  }, []);

  if (!canExport(current.session, noteTexts)) return null;

  const flush = async () => {
    if (flushEdits) await flushEdits();
  };

  const copy = async () => {
    try {
      await flush();
      await navigator.clipboard.writeText(noteAsText(header, current.session, noteTexts));
      setCopied(true);
      window.setTimeout(() => setCopied(false), 2000);
    } catch {
      // A failed copy shows nothing; the button keeps its label.
    }
  };

  const saveText = async () => {
    try {
      await flush();
      const path = await saveFileDialog({
        title: 'Export Note as Text',
        defaultPath: exportFileName(current.patient, current.session, 'txt'),
        filters: [{ name: 'Text', extensions: ['txt'] }],
      });
      if (!path) return;
      await invokeCommand('cmd_export_note_text', {
        filePath: path,
        content: noteAsText(header, current.session, noteTexts),
      });
      notice('Note saved as text.');
    } catch (failure) {
      notice(failureText(failure));
    }
  };

  const savePdf = async () => {
    try {
      await flush();
      const path = await saveFileDialog({
        title: 'Export Note as PDF',
        defaultPath: exportFileName(current.patient, current.session, 'pdf'),
        filters: [{ name: 'PDF', extensions: ['pdf'] }],
      });
      if (!path) return;
      keptPath.current = path;
      setPrinting(true);
    } catch (failure) {
      notice(failureText(failure));
    }
  };

  const startText = async () => {
    if (!current.patient) return void saveText();
    await loadFields();
    setDialog({ kind: 'text', missing: null });
  };

  const startPdf = async () => {
    await loadFields();
    setDialog({ kind: 'PDF', missing: missingFacts(current.patient, current.session) });
  };

  const changeSelected = (fields: ExportHeaderField[]) => {
    setSelected(fields);
    if (current.patient) exportHeaderApi.setForPatient(current.patient.id, fields).catch(() => undefined);
  };

  const confirm = (changed: { patient?: Patient; session?: Session }) => {
    const kind = dialog?.kind;
    setDialog(null);
    if (changed.patient) onPatientChanged?.(changed.patient);
    if (changed.session) onSessionChanged?.(changed.session);
    setCurrent((now) => ({ patient: changed.patient ?? now.patient, session: changed.session ?? now.session }));
    if (kind === 'PDF') void savePdf();
    else void saveText();
  };

  return (
    <div className="note-export-actions inline-actions">
      <button type="button" className="button button--secondary button--small" onClick={() => void copy()}>
        {copied ? 'Copied!' : 'Copy'}
      </button>
      <button type="button" className="button button--secondary button--small" onClick={() => void startText()}>
        Export Text
      </button>
      {current.patient && (
        <button type="button" className="button button--secondary button--small" onClick={() => void startPdf()}>
          Export PDF
        </button>
      )}
      <NoticeLine text={ownNotice} />
      {dialog && current.patient && (
        <ExportNoteDialog
          patient={current.patient}
          session={current.session}
          kind={dialog.kind}
          missing={dialog.missing}
          cptWarning={warning ? warningText(warning) : null}
          selected={selected}
          onSelected={changeSelected}
          unset={unsetHeaderFields(context)}
          onConfirm={confirm}
          onCancel={() => setDialog(null)}
        />
      )}
      {printing && current.patient && (
        <NotePrintLayout patient={current.patient} session={current.session} header={header} texts={noteTexts} />
      )}
    </div>
  );
}
