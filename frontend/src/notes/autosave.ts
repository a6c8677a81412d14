// The note editor's autosave: keystrokes settle for 800 ms, then the whole note is sent. Saves go
// one at a time, so an answer never arrives after a newer one; a failure stays on screen with a
// retry until a save succeeds.

import type { SaveNotesInput } from '../api/groups';
import { failureText } from '../api/failure';
import type { Session } from '../api/records';
import type { TemplateSection } from '../templates/builtin';
import { changedFields, maySave, NOTE_COLUMNS, type SectionTexts } from './noteModel';

export const NOTE_AUTOSAVE_DELAY_MS = 800;

export interface NoteValues {
  texts: SectionTexts;
  recap: string;
}

/** What the autosave needs to know of the note at the moment it sends. */
export interface NoteContext {
  sessionId: string;
  status: Session['status'];
  /** The resolved template id. */
  noteFormat: string;
  sections: readonly TemplateSection[];
  baseline: SectionTexts;
}

export interface AutosaveStatus {
  saving: boolean;
  /** The sentence of the last failed save, until one succeeds. */
  failure: string | null;
}

function sameValues(a: NoteValues, b: NoteValues): boolean {
  return a.recap === b.recap && NOTE_COLUMNS.every((column) => a.texts[column] === b.texts[column]);
}

export class NoteAutosave {
  private current: NoteValues;
  private settled: NoteValues;
  private sent: NoteValues;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private chain: Promise<void> = Promise.resolve();
  private inFlight = 0;
  private state: AutosaveStatus = { saving: false, failure: null };
  private closed = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    initial: NoteValues,
    private readonly context: () => NoteContext,
    private readonly save: (input: SaveNotesInput) => Promise<Session>,
    private readonly onSaved: (session: Session) => void,
  ) {
    this.current = initial;
    this.settled = initial;
    this.sent = initial;
  }

  get status(): AutosaveStatus {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The texts as typed; saved once they have not changed for 800 ms. */
  edit(values: NoteValues): void {
    if (this.closed) return;
    this.current = values;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.settle();
    }, NOTE_AUTOSAVE_DELAY_MS);
  }

  /** A generated or reloaded note: what it holds is the new starting point, nothing to save. */
  reset(values: NoteValues): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.current = values;
    this.settled = values;
    this.sent = values;
    this.setStatus({ ...this.state, failure: null });
  }

  /** Saves keystrokes not yet settled at once; settles when every save sent so far has ended. */
  flush(): Promise<void> {
    if (this.timer !== undefined) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
    if (!sameValues(this.current, this.settled) || (this.state.failure && !this.inFlight)) {
      this.settled = this.current;
      this.enqueue(true);
    }
    return this.chain;
  }

  /** Sends the note again after a failure. */
  retry(): Promise<void> {
    this.settled = this.current;
    this.enqueue(true);
    return this.chain;
  }

  /** The view went or shows another session: nothing more is applied. */
  close(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.closed = true;
    this.listeners.clear();
  }

  private settle(): void {
    if (sameValues(this.current, this.settled)) return;
    this.settled = this.current;
    this.enqueue(false);
  }

  private enqueue(force: boolean): void {
    this.chain = this.chain.then(() => this.send(force));
  }

  private async send(force: boolean): Promise<void> {
    if (this.closed) return;
    const values = this.settled;
    // Already stored by an earlier save of the chain.
    if (!force && sameValues(values, this.sent) && !this.state.failure) return;
    const context = this.context();
    if (!maySave(context.status, values.texts)) return;
    this.inFlight += 1;
    this.setStatus({ ...this.state, saving: true });
    try {
      const session = await this.save({
        sessionId: context.sessionId,
        subjective: values.texts.note_subjective,
        objective: values.texts.note_objective,
        assessment: values.texts.note_assessment,
        plan: values.texts.note_plan,
        noteFormat: context.noteFormat,
        recap: values.recap,
        changedFields: changedFields(context.sections, values.texts, context.baseline),
      });
      this.sent = values;
      if (this.closed) return;
      this.inFlight -= 1;
      this.setStatus({ saving: this.inFlight > 0, failure: null });
      this.onSaved(session);
    } catch (error) {
      if (this.closed) return;
      this.inFlight -= 1;
      this.setStatus({ saving: this.inFlight > 0, failure: failureText(error) });
    }
  }

  private setStatus(status: AutosaveStatus): void {
    this.state = status;
    if (this.closed) return;
    for (const listener of [...this.listeners]) listener();
  }
}

/** At most one marking call at a time; later triggers while it runs are dropped. */
export class ReviewMarker {
  private running = false;

  constructor(private readonly mark: () => Promise<void>) {}

  trigger(): void {
    if (this.running) return;
    this.running = true;
    void this.mark()
      .catch(() => undefined)
      .finally(() => {
        this.running = false;
      });
  }
}
