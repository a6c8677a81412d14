// The question when the client's note format changed since this note was written: switch to the
// new one (rewriting every section) or keep the one the note has.

export function FormatPrompt({
  term,
  currentName,
  newName,
  onSwitch,
  onKeep,
  onCancel,
}: {
  /** The word for the client, in lower case. */
  term: string;
  currentName: string;
  newName: string;
  onSwitch(): void;
  onKeep(): void;
  onCancel(): void;
}) {
  return (
    <div role="alertdialog" aria-label="Note format changed" className="note-format-prompt">
      <p>
        This note is {currentName}, but this {term}'s notes now use {newName}. Regenerate it as{' '}
        {newName}, or keep {currentName}?
      </p>
      <p className="muted small">Switching rewrites every section, so edits to this note don't carry over.</p>
      <div className="button-row button-row--start">
        <button type="button" autoFocus className="button button--primary button--small" onClick={onSwitch}>
          Switch to {newName}
        </button>
        <button type="button" className="button button--secondary button--small" onClick={onKeep}>
          Keep {currentName}
        </button>
        <button type="button" className="button button--secondary button--small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
