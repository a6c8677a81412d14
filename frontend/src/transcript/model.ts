// The transcript editor's rows and its autosave, apart from any drawing so that timing and the
// row operations can be tested on their own. The model never talks to the back end: it hands the
// saved form to the save action it was given.

import { failureText } from '../api/failure';
import type { TranscriptTurn } from '../api/records';
import { searchPieces } from '../sessions/search';

export interface TranscriptRow {
  /** Drawn from one counter that only counts up, so a row's id is never reused. */
  id: number;
  speaker: string | null;
  text: string;
  start_cs: number | null;
  end_cs: number | null;
  edited: boolean;
}

export type SaveState = 'idle' | 'saving' | 'saved' | 'error';

export interface SaveStatus {
  state: SaveState;
  error: string;
}

export type SaveTurns = (turns: TranscriptTurn[]) => Promise<unknown>;

export const AUTOSAVE_DELAY_MS = 900;

let lastRowId = 0;
function nextRowId(): number {
  lastRowId += 1;
  return lastRowId;
}

export function rowsOf(turns: readonly TranscriptTurn[]): TranscriptRow[] {
  return turns.map((turn) => ({
    id: nextRowId(),
    speaker: turn.speaker ?? null,
    text: turn.text ?? '',
    start_cs: turn.start_cs ?? null,
    end_cs: turn.end_cs ?? null,
    edited: false,
  }));
}

/** What is stored: the rows in order, trimmed, without the rows left empty. */
export function savedForm(rows: readonly TranscriptRow[]): TranscriptTurn[] {
  return rows.flatMap((row) => {
    const text = row.text.trim();
    if (text === '') return [];
    return [{ speaker: row.speaker, text, start_cs: row.start_cs, end_cs: row.end_cs }];
  });
}

/**
 * Tells two lists of turns apart. Each turn is its own entry with its times, so joining two
 * unlabeled turns (whose texts run together the same way) or moving a boundary still counts
 * as a change and is saved.
 */
export function fingerprint(turns: readonly TranscriptTurn[]): string {
  return JSON.stringify(
    turns.map((turn) => [turn.speaker ?? '', (turn.text ?? '').trim(), turn.start_cs ?? null, turn.end_cs ?? null]),
  );
}

/** The distinct labels in the order of their first turn. */
export function speakerOrder(rows: readonly Pick<TranscriptRow, 'speaker'>[]): string[] {
  const order: string[] = [];
  for (const row of rows) if (row.speaker != null && !order.includes(row.speaker)) order.push(row.speaker);
  return order;
}

/** The two labels the transcription itself gives, offered even before any turn carries them. */
export const STANDARD_SPEAKERS = ['Therapist', 'Patient'] as const;

/**
 * What a turn's speaker menu offers: the speaker order; while it names fewer than two speakers,
 * also the standard labels not in it, so that a transcript whose turns are all unlabeled (or all
 * one speaker's) can still be given its speakers. Once two are named (a renamed speaker among
 * them), the menu offers those only.
 */
export function speakerChoices(order: readonly string[]): string[] {
  if (order.length >= 2) return [...order];
  return [...order, ...STANDARD_SPEAKERS.filter((label) => !order.includes(label))];
}

export type ColourSet = 0 | 1 | 2 | 3 | 4 | 'unlabeled';

/** Therapist always has the accent set; the others take amber, indigo, rose, teal in turn. */
export function speakerColourSet(speaker: string | null, order: readonly string[]): ColourSet {
  if (speaker == null) return 'unlabeled';
  if (speaker === 'Therapist') return 0;
  const position = Math.max(0, order.indexOf(speaker));
  return (1 + (position % 4)) as ColourSet;
}

export interface RenamePlan {
  target: string;
  /** Set when the target is another label already in use: the two speakers become one. */
  merge: boolean;
  /** Rows whose speaker is the old label or the target. */
  turns: number;
}

/** What renaming `old` to the typed text would do; null when it changes nothing. */
export function planRename(rows: readonly TranscriptRow[], old: string, typed: string): RenamePlan | null {
  const wanted = typed.trim();
  if (wanted === '' || wanted === old) return null;
  const existing = speakerOrder(rows).find(
    (label) => label !== old && label.toLowerCase() === wanted.toLowerCase(),
  );
  const target = existing ?? wanted;
  if (target === old) return null;
  const turns = rows.filter((row) => row.speaker === old || row.speaker === target).length;
  return { target, merge: existing !== undefined, turns };
}

export function mergeMessage(old: string, target: string, turns: number): string {
  return `"${old}" and "${target}" will be combined into a single speaker across ${turns} ${
    turns === 1 ? 'turn' : 'turns'
  }. This can't be undone.`;
}

export interface Match {
  row: number;
  start: number;
  end: number;
}

/** Literal, case-blind, non-overlapping matches of the trimmed query, row by row. */
export function findMatches(rows: readonly Pick<TranscriptRow, 'id' | 'text'>[], query: string): Match[] {
  if (query.trim() === '') return [];
  const matches: Match[] = [];
  for (const row of rows) {
    let at = 0;
    for (const piece of searchPieces(row.text, query)) {
      if (piece.match !== null) matches.push({ row: row.id, start: at, end: at + piece.text.length });
      at += piece.text.length;
    }
  }
  return matches;
}

/** Where the cursor goes after a split or a join. */
export interface Caret {
  row: number;
  offset: number;
}

/**
 * The rows of one open transcript and their autosave. Every change replaces the rows array and
 * only the rows it touched, so views can redraw just those.
 */
export class TranscriptModel {
  private rowList: TranscriptRow[];
  private status: SaveStatus = { state: 'idle', error: '' };
  private storedPrint: string;
  private sendingPrint: string | null = null;
  private pending = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private running: Promise<void> = Promise.resolve();
  private disposed = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    turns: readonly TranscriptTurn[],
    private readonly save: SaveTurns,
  ) {
    this.rowList = rowsOf(turns);
    this.storedPrint = fingerprint(turns);
    // Turns with blank text are left out of what is stored, so they cost one save at once.
    this.changed();
  }

  get rows(): readonly TranscriptRow[] {
    return this.rowList;
  }

  get saveStatus(): SaveStatus {
    return this.status;
  }

  get editedCount(): number {
    return this.rowList.filter((row) => row.edited).length;
  }

  get hasPending(): boolean {
    return this.pending;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setText(id: number, text: string): void {
    this.update(id, { text });
  }

  setSpeaker(id: number, speaker: string): void {
    this.update(id, { speaker });
  }

  /** Splits the row at the offset; the new row takes the rest of the text and the end time. */
  split(id: number, offset: number): Caret | null {
    const index = this.rowList.findIndex((row) => row.id === id);
    if (index < 0) return null;
    const row = this.rowList[index];
    const upper: TranscriptRow = { ...row, text: row.text.slice(0, offset), end_cs: null, edited: true };
    const lower: TranscriptRow = {
      id: nextRowId(),
      speaker: row.speaker,
      text: row.text.slice(offset),
      start_cs: null,
      end_cs: row.end_cs,
      edited: true,
    };
    this.replace(index, 1, [upper, lower]);
    return { row: lower.id, offset: 0 };
  }

  /** Joins the row to the one above; nothing for the first row. */
  joinUp(id: number): Caret | null {
    const index = this.rowList.findIndex((row) => row.id === id);
    if (index <= 0) return null;
    const above = this.rowList[index - 1];
    const row = this.rowList[index];
    // A blank between the two texts unless one is already there, so that joining what a split
    // cut at a blank gives the text back as it was.
    const blankThere = /\s$/.test(above.text) || /^\s/.test(row.text);
    const glue = above.text !== '' && row.text !== '' && !blankThere ? ' ' : '';
    const joined: TranscriptRow = { ...above, text: above.text + glue + row.text, end_cs: row.end_cs, edited: true };
    this.replace(index - 1, 2, [joined]);
    return { row: above.id, offset: above.text.length };
  }

  /** Gives every row of `old` the target label (see `planRename` for what the target is). */
  renameSpeaker(old: string, target: string): void {
    if (old === target) return;
    let touched = false;
    const rows = this.rowList.map((row) => {
      if (row.speaker !== old) return row;
      touched = true;
      return { ...row, speaker: target, edited: true };
    });
    if (!touched) return;
    this.rowList = rows;
    this.changed();
  }

  /** Runs a pending save at once; settles when every save sent so far has ended. */
  flush(): Promise<void> {
    this.clearTimer();
    if (this.pending) this.running = this.running.then(() => this.send());
    return this.running;
  }

  /** The editor goes: a pending save is handed over without waiting for it. */
  dispose(): void {
    if (this.disposed) return;
    this.clearTimer();
    this.disposed = true;
    if (this.pending) {
      this.pending = false;
      const form = savedForm(this.rowList);
      void this.running.then(() => this.save(form)).catch(() => undefined);
    }
  }

  /** Takes the model back after `dispose` (a view shown again keeps its rows). */
  revive(): void {
    this.disposed = false;
  }

  private update(id: number, change: Partial<TranscriptRow>): void {
    const index = this.rowList.findIndex((row) => row.id === id);
    if (index < 0) return;
    this.replace(index, 1, [{ ...this.rowList[index], ...change, edited: true }]);
  }

  private replace(index: number, count: number, rows: TranscriptRow[]): void {
    const next = this.rowList.slice();
    next.splice(index, count, ...rows);
    this.rowList = next;
    this.changed();
  }

  private changed(): void {
    if (this.disposed) return;
    // Compared with what the save in flight will store, so changing a row back while it runs
    // is saved too.
    const differs = fingerprint(savedForm(this.rowList)) !== (this.sendingPrint ?? this.storedPrint);
    this.pending = differs;
    this.clearTimer();
    if (differs) this.timer = setTimeout(() => void this.flush(), AUTOSAVE_DELAY_MS);
    this.notify();
  }

  private async send(): Promise<void> {
    if (!this.pending || this.disposed) return;
    this.pending = false;
    const form = savedForm(this.rowList);
    const print = fingerprint(form);
    this.sendingPrint = print;
    this.setStatus({ state: 'saving', error: '' });
    try {
      await this.save(form);
      this.storedPrint = print;
      this.sendingPrint = null;
      this.setStatus({ state: 'saved', error: '' });
    } catch (error) {
      this.sendingPrint = null;
      // Whatever the rows hold now is tried again on the next change or flush.
      this.pending = !this.disposed && fingerprint(savedForm(this.rowList)) !== this.storedPrint;
      this.setStatus({ state: 'error', error: failureText(error) });
    }
  }

  private setStatus(status: SaveStatus): void {
    this.status = status;
    this.notify();
  }

  private clearTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private notify(): void {
    if (this.disposed) return;
    for (const listener of [...this.listeners]) listener();
  }
}
