// The editor's passing messages: the toast, the CPT check, a failed generation or save with
// its retry, what a regeneration kept, the sections it left empty, and a note whose transcript
// is gone.

export function NoteAlerts({
  toast,
  onDismissToast,
  cptWarning,
  generationFailure,
  onRetryGeneration,
  saveFailure,
  onRetrySave,
}: {
  toast: string | null;
  onDismissToast(): void;
  /** The sentence of the CPT check, when the code does not fit the session. */
  cptWarning: string | null;
  generationFailure: string | null;
  onRetryGeneration(): void;
  saveFailure: string | null;
  onRetrySave(): void;
}) {
  return (
    <>
      {toast && (
        <div className="note-toast" role="status">
          <span aria-hidden="true">✓</span> <span>{toast}</span>
          <button type="button" className="icon-button" aria-label="Dismiss" onClick={onDismissToast}>
            ✕
          </button>
        </div>
      )}
      {cptWarning && <div className="note-warning">CPT check: {cptWarning}.</div>}
      {generationFailure && (
        <div className="error-box note-failure" role="alert">
          <strong>Note generation failed</strong>
          <p>{generationFailure}</p>
          <button type="button" className="button button--secondary button--small" onClick={onRetryGeneration}>
            Retry
          </button>
        </div>
      )}
      {saveFailure && (
        <div className="error-box note-save-failure" role="alert">
          <span>Couldn't save: {saveFailure}</span>
          <button type="button" className="button button--secondary button--small" onClick={onRetrySave}>
            Retry
          </button>
        </div>
      )}
    </>
  );
}

/** After a regeneration that kept edits; `onReplaceAll` when the note may still be regenerated. */
export function KeptNotice({ labels, onReplaceAll }: { labels: string[]; onReplaceAll?: () => void }) {
  return (
    <div className="note-notice">
      Regenerated. Kept your edits to {labels.join(', ')}.
      {onReplaceAll && (
        <button type="button" className="link-button" onClick={onReplaceAll}>
          Replace all instead
        </button>
      )}
    </div>
  );
}

/** The sentence naming the sections a generation left empty, in the order the note shows them. */
export function emptyFieldsText(labels: readonly string[]): string {
  const named = labels.length === 1 ? labels[0] : `${labels.slice(0, -1).join(', ')} and ${labels[labels.length - 1]}`;
  const rest = labels.length === 1 ? 'so it was left empty for you to write' : 'so they were left empty for you to write';
  return `The AI could not write ${named} from this session, ${rest}.`;
}

export function EmptyFieldsNotice({ labels }: { labels: readonly string[] }) {
  return (
    <div className="note-notice" role="status">
      {emptyFieldsText(labels)}
    </div>
  );
}

export function TranscriptGoneNotice() {
  return (
    <div className="note-notice">
      The transcript for this session was deleted per your retention settings, so the AI can't regenerate the note. You can edit
      the sections below directly and re-finalize when you're done.
    </div>
  );
}
