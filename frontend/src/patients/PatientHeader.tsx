// The head of the patient page: the name and the archived tag, and the edit, archive, unarchive
// and delete actions with their inline confirmations.

import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';

export type Confirm = 'none' | 'archive' | 'delete';

export function PatientHeader({
  name,
  archived,
  confirm,
  busy,
  onConfirm,
  onEdit,
  onArchive,
  onUnarchive,
  onOpenDeletion,
  onCancelDeletion,
}: {
  name: string;
  archived: boolean;
  confirm: Confirm;
  busy: boolean;
  onConfirm(confirm: Confirm): void;
  onEdit(): void;
  onArchive(): void;
  onUnarchive(): void;
  onOpenDeletion(): void;
  onCancelDeletion(): void;
}) {
  const { fill } = useTerminology();
  return (
    <header className="patient-header">
      <div className="patient-header__title">
        <h1 id="patient-page-heading" className="page-title">
          {name}
        </h1>
        {archived && <span className="tag">{TEXT.archivedTag}</span>}
      </div>
      <div className="patient-header__actions">
        {confirm === 'archive' ? (
          <>
            <span className="small">{fill(TEXT.archiveQuestion)}</span>
            <button type="button" className="button button--primary button--small" disabled={busy} onClick={onArchive}>
              {busy ? TEXT.archiving : TEXT.yesArchive}
            </button>
            <button type="button" className="button button--secondary button--small" onClick={() => onConfirm('none')}>
              {TEXT.cancel}
            </button>
          </>
        ) : confirm === 'delete' ? (
          <>
            <span className="small error-text">{fill(TEXT.deleteQuestion)}</span>
            <button type="button" className="button button--danger-outline button--small" onClick={onOpenDeletion}>
              {TEXT.continue}
            </button>
            <button type="button" className="button button--secondary button--small" onClick={onCancelDeletion}>
              {TEXT.cancel}
            </button>
          </>
        ) : (
          <>
            {!archived && (
              <>
                <button type="button" className="button button--secondary button--small" onClick={onEdit}>
                  {TEXT.edit}
                </button>
                <button type="button" className="button button--secondary button--small" onClick={() => onConfirm('archive')}>
                  {TEXT.archive}
                </button>
              </>
            )}
            {archived && (
              <button type="button" className="button button--secondary button--small" disabled={busy} onClick={onUnarchive}>
                {busy ? TEXT.unarchiving : TEXT.unarchive}
              </button>
            )}
            <button type="button" className="button button--danger-outline button--small" onClick={() => onConfirm('delete')}>
              {TEXT.delete}
            </button>
          </>
        )}
      </div>
    </header>
  );
}
