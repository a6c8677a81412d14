import { formatBytes } from '../api/format';
import type { PatientDeletionSummary } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { ErrorLine } from '../ui/ErrorLine';

/** The last word before a patient is deleted: what goes with them, in figures. */
export function DeletePatientDialog({
  name,
  summary,
  error,
  deleting,
  onCancel,
  onConfirm,
}: {
  /** As privacy mode shows it. */
  name: string;
  summary: PatientDeletionSummary;
  error: string | null;
  deleting: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  const { fill } = useTerminology();
  const rows: [string, string][] = [
    [TEXT.summarySessions, String(summary.session_count)],
    [TEXT.summaryTranscripts, String(summary.transcript_count)],
    [TEXT.summaryFinalized, String(summary.finalized_note_count)],
    [TEXT.summaryAudio, formatBytes(summary.audio_bytes)],
  ];
  return (
    <div
      className="dialog-layer"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !deleting) onCancel();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="delete-dialog-title">
        <h2 id="delete-dialog-title" className="dialog__title">
          {fill(TEXT.deleteDialogTitle, { name })}
        </h2>
        <p className="small">{fill(TEXT.deleteDialogText)}</p>
        <dl className="summary-box">
          {rows.map(([label, value]) => (
            <div key={label} className="summary-box__row">
              <dt>{label}</dt>
              <dd className="tabular">{value}</dd>
            </div>
          ))}
        </dl>
        <ErrorLine text={error} />
        <div className="button-row">
          <button type="button" className="button button--secondary" disabled={deleting} onClick={onCancel}>
            {TEXT.cancel}
          </button>
          <button type="button" className="button button--danger" disabled={deleting} onClick={onConfirm}>
            {deleting ? TEXT.deleting : TEXT.yesDelete}
          </button>
        </div>
      </div>
    </div>
  );
}
