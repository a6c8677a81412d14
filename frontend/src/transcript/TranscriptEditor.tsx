// Turn-by-turn correction of a transcript: speakers, renames and merges, split and join, text
// and search. It saves through the action it is given and knows nothing of sessions.

import {
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
} from 'react';
import type { TranscriptTurn } from '../api/records';
import { confirmDialog } from '../api/framework';
import { usePointerDownOutside } from '../ui/outside';
import {
  TranscriptModel,
  findMatches,
  mergeMessage,
  planRename,
  speakerChoices,
  speakerColourSet,
  speakerOrder,
  type Caret,
  type Match,
  type SaveStatus,
  type TranscriptRow,
} from './model';
import './transcript.css';

export const TRANSCRIPT_TEXT = {
  searchPlaceholder: 'Search transcript…',
  noMatches: 'No matches',
  previousMatch: 'Previous match',
  nextMatch: 'Next match',
  clearSearch: 'Clear search',
  speakers: 'Speakers',
  renameTooltip: 'Rename this speaker everywhere',
  renameNotice:
    'Names carry into notes generated after this change. Keep yourself labeled Therapist or Clinician; whatever you name the client is how the note will refer to them.',
  changeSpeaker: 'Change speaker',
  unlabeled: 'Unlabeled',
  hintSplit: 'split turn at cursor',
  hintMerge: 'at line start merges up',
  saveError: 'Couldn’t save — retrying on next edit',
  saving: 'Saving…',
  saved: 'Saved',
  savedEdited: 'Saved · {n} edited',
  mergeTitle: 'Merge speakers?',
  merge: 'Merge',
  cancel: 'Cancel',
};

export interface TranscriptEditorHandle {
  /** Saves a pending change at once; settles when it has been stored or has failed. */
  flush(): Promise<void>;
}

const NO_MARKS: readonly Match[] = [];

export function TranscriptEditor({
  turns,
  onSave,
  editorRef,
}: {
  turns: readonly TranscriptTurn[];
  onSave(turns: TranscriptTurn[]): Promise<unknown>;
  editorRef?: Ref<TranscriptEditorHandle>;
}) {
  const save = useRef(onSave);
  save.current = onSave;
  // The rows come from the turns given when the editor is made; later turns do not reach it.
  const [model] = useState(() => new TranscriptModel(turns, (form) => save.current(form)));
  useEffect(() => {
    model.revive();
    return () => model.dispose();
  }, [model]);
  useImperativeHandle(editorRef, () => ({ flush: () => model.flush() }), [model]);

  const rows = useSyncExternalStore(
    useCallback((listener) => model.subscribe(listener), [model]),
    () => model.rows,
  );
  const status = useSyncExternalStore(
    useCallback((listener) => model.subscribe(listener), [model]),
    () => model.saveStatus,
  );
  const order = useMemo(() => speakerOrder(rows), [rows]);

  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const matches = useMemo(() => findMatches(rows, query), [rows, query]);
  const searching = query.trim() !== '';
  useEffect(() => setActive(0), [query]);
  useEffect(() => {
    if (matches.length > 0 && active > matches.length - 1) setActive(matches.length - 1);
  }, [matches.length, active]);
  const marksByRow = useMemo(() => {
    const byRow = new Map<number, Match[]>();
    for (const match of matches) {
      const list = byRow.get(match.row) ?? [];
      list.push(match);
      byRow.set(match.row, list);
    }
    return byRow;
  }, [matches]);
  const activeMatch = matches[Math.min(active, matches.length - 1)];

  const fields = useRef(new Map<number, HTMLTextAreaElement>());
  const rowElements = useRef(new Map<number, HTMLDivElement>());
  const caret = useRef<Caret | null>(null);
  const search = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    const wanted = caret.current;
    if (!wanted) return;
    caret.current = null;
    const field = fields.current.get(wanted.row);
    if (!field) return;
    field.focus();
    field.setSelectionRange(wanted.offset, wanted.offset);
    fitHeight(field);
  }, [rows]);

  useEffect(() => {
    if (!activeMatch) return;
    rowElements.current.get(activeMatch.row)?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [activeMatch, matches.length]);

  // One set of actions for every row, kept across changes so unchanged rows are not redrawn.
  const actions = useMemo<RowActions>(
    () => ({
      setText: (id, text) => model.setText(id, text),
      setSpeaker: (id, speaker) => model.setSpeaker(id, speaker),
      split: (id, offset) => {
        caret.current = model.split(id, offset);
      },
      joinUp: (id) => {
        caret.current = model.joinUp(id);
        return caret.current !== null;
      },
      field: (id, element) => {
        if (element) fields.current.set(id, element);
        else fields.current.delete(id);
      },
      row: (id, element) => {
        if (element) rowElements.current.set(id, element);
        else rowElements.current.delete(id);
      },
    }),
    [model],
  );

  const rename = useCallback(
    async (old: string, typed: string) => {
      const plan = planRename(model.rows, old, typed);
      if (!plan) return;
      if (plan.merge) {
        const ok = await confirmDialog(mergeMessage(old, plan.target, plan.turns), {
          title: TRANSCRIPT_TEXT.mergeTitle,
          kind: 'warning',
          okLabel: TRANSCRIPT_TEXT.merge,
          cancelLabel: TRANSCRIPT_TEXT.cancel,
        }).catch(() => false);
        if (!ok) return;
      }
      model.renameSpeaker(old, plan.target);
    },
    [model],
  );

  const step = (by: number) => {
    if (matches.length === 0) return;
    setActive((current) => (current + by + matches.length) % matches.length);
  };

  const onRootKey = (event: KeyboardEvent) => {
    if (event.ctrlKey && (event.key === 'f' || event.key === 'F')) {
      event.preventDefault();
      search.current?.focus();
      search.current?.select();
    }
  };

  return (
    <div className="transcript-editor" onKeyDown={onRootKey}>
      <div className="transcript-editor__search">
        <SearchIcon />
        <input
          ref={search}
          type="text"
          value={query}
          placeholder={TRANSCRIPT_TEXT.searchPlaceholder}
          aria-label={TRANSCRIPT_TEXT.searchPlaceholder}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              step(event.shiftKey ? -1 : 1);
            } else if (event.key === 'Escape') {
              setQuery('');
            }
          }}
        />
        {searching && (
          <>
            <span className="transcript-editor__count mono">
              {matches.length === 0
                ? TRANSCRIPT_TEXT.noMatches
                : `${Math.min(active, matches.length - 1) + 1} of ${matches.length}`}
            </span>
            <button
              type="button"
              className="icon-button"
              title={TRANSCRIPT_TEXT.previousMatch}
              aria-label={TRANSCRIPT_TEXT.previousMatch}
              disabled={matches.length === 0}
              onClick={() => step(-1)}
            >
              ↑
            </button>
            <button
              type="button"
              className="icon-button"
              title={TRANSCRIPT_TEXT.nextMatch}
              aria-label={TRANSCRIPT_TEXT.nextMatch}
              disabled={matches.length === 0}
              onClick={() => step(1)}
            >
              ↓
            </button>
            <button
              type="button"
              className="icon-button"
              title={TRANSCRIPT_TEXT.clearSearch}
              aria-label={TRANSCRIPT_TEXT.clearSearch}
              onClick={() => setQuery('')}
            >
              ✕
            </button>
          </>
        )}
      </div>
      {order.length > 0 && <SpeakerNamesPanel order={order} onRename={rename} />}
      <div className="transcript-editor__rows">
        {rows.map((row, index) => (
          <TranscriptRowView
            key={row.id}
            row={row}
            first={index === 0}
            order={order}
            marks={marksByRow.get(row.id) ?? NO_MARKS}
            activeStart={activeMatch?.row === row.id ? activeMatch.start : -1}
            searching={searching}
            actions={actions}
          />
        ))}
      </div>
      <div className="transcript-editor__footer">
        <span className="muted small">
          <kbd>↵</kbd> {TRANSCRIPT_TEXT.hintSplit} · <kbd>⌫</kbd> {TRANSCRIPT_TEXT.hintMerge}
        </span>
        <SaveStatusIndicator status={status} edited={rows.filter((row) => row.edited).length} />
      </div>
    </div>
  );
}

interface RowActions {
  setText(id: number, text: string): void;
  setSpeaker(id: number, speaker: string): void;
  split(id: number, offset: number): void;
  joinUp(id: number): boolean;
  field(id: number, element: HTMLTextAreaElement | null): void;
  row(id: number, element: HTMLDivElement | null): void;
}

function fitHeight(field: HTMLTextAreaElement): void {
  field.style.height = 'auto';
  field.style.height = `${field.scrollHeight}px`;
}

const TranscriptRowView = memo(function TranscriptRowView({
  row,
  first,
  order,
  marks,
  activeStart,
  searching,
  actions,
}: {
  row: TranscriptRow;
  first: boolean;
  order: readonly string[];
  marks: readonly Match[];
  activeStart: number;
  searching: boolean;
  actions: RowActions;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const colour = speakerColourSet(row.speaker, order);
  useLayoutEffect(() => {
    if (field.current) fitHeight(field.current);
  }, [row.text]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const target = event.currentTarget;
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      actions.split(row.id, target.selectionStart);
    } else if (event.key === 'Backspace' && !first && target.selectionStart === 0 && target.selectionEnd === 0) {
      event.preventDefault();
      actions.joinUp(row.id);
    }
  };

  return (
    <div
      ref={(element) => actions.row(row.id, element)}
      className={`transcript-row colour-${colour}${row.edited ? ' transcript-row--edited' : ''}${
        menuOpen ? ' transcript-row--menu' : ''
      }`}
      data-row-id={row.id}
    >
      <div className="transcript-row__speaker">
        <SpeakerLabelMenu
          speaker={row.speaker}
          order={order}
          open={menuOpen}
          onOpen={setMenuOpen}
          onChoose={(speaker) => actions.setSpeaker(row.id, speaker)}
        />
      </div>
      <div className="transcript-row__text">
        {searching && (
          <div className="transcript-row__marks" aria-hidden="true">
            {markedText(row.text, marks, activeStart)}
          </div>
        )}
        <textarea
          ref={(element) => {
            field.current = element;
            actions.field(row.id, element);
          }}
          rows={1}
          className={searching ? 'transcript-row__field transcript-row__field--see-through' : 'transcript-row__field'}
          spellCheck={!searching}
          value={row.text}
          aria-label={`Turn text`}
          onChange={(event) => actions.setText(row.id, event.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
    </div>
  );
});

/** The row's text again, with its matches wrapped in marks; an empty row holds one no-break space. */
function markedText(text: string, marks: readonly Match[], activeStart: number) {
  if (text === '') return '\u00a0';
  const parts: ReactNode[] = [];
  let at = 0;
  for (const mark of marks) {
    if (mark.start > at) parts.push(text.slice(at, mark.start));
    parts.push(
      <mark key={mark.start} className={mark.start === activeStart ? 'mark--active' : undefined}>
        {text.slice(mark.start, mark.end)}
      </mark>,
    );
    at = mark.end;
  }
  parts.push(text.slice(at) + '\n');
  return parts;
}

function SpeakerLabelMenu({
  speaker,
  order,
  open,
  onOpen,
  onChoose,
}: {
  speaker: string | null;
  order: readonly string[];
  open: boolean;
  onOpen(open: boolean): void;
  onChoose(speaker: string): void;
}) {
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [upward, setUpward] = useState(false);
  usePointerDownOutside(root, () => {
    if (open) onOpen(false);
  });
  // The rows scroll in a box that cuts off what pokes out of it: a menu that has no room below
  // its chip there opens above it.
  useLayoutEffect(() => {
    if (!open) {
      setUpward(false);
      return;
    }
    const menu = list.current;
    const box = menu?.closest('.transcript-editor__rows');
    if (!menu || !box) return;
    const below = box.getBoundingClientRect().bottom - (root.current?.getBoundingClientRect().bottom ?? 0);
    const above = (root.current?.getBoundingClientRect().top ?? 0) - box.getBoundingClientRect().top;
    const height = menu.getBoundingClientRect().height;
    setUpward(height > below && above > below);
  }, [open]);
  return (
    <div
      ref={root}
      className="speaker-menu"
      onKeyDown={(event) => {
        if (event.key === 'Escape') onOpen(false);
      }}
    >
      <button
        type="button"
        className="speaker-chip"
        title={TRANSCRIPT_TEXT.changeSpeaker}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => onOpen(!open)}
      >
        {speaker ?? TRANSCRIPT_TEXT.unlabeled}
      </button>
      {open && (
        <div ref={list} role="menu" className={upward ? 'speaker-menu__list speaker-menu__list--up' : 'speaker-menu__list'}>
          {speakerChoices(order).map((label) => (
            <button
              key={label}
              type="button"
              role="menuitemradio"
              aria-checked={label === speaker}
              className={`speaker-menu__item colour-${speakerColourSet(label, order)}`}
              onClick={() => {
                onChoose(label);
                onOpen(false);
              }}
            >
              <span className="speaker-dot" />
              <span>{label}</span>
              {label === speaker && <span aria-hidden="true">✓</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function SpeakerNamesPanel({
  order,
  onRename,
}: {
  order: readonly string[];
  onRename(old: string, typed: string): Promise<void>;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <div className="speaker-bar">
      <div className="speaker-bar__chips">
        <span className="muted small">{TRANSCRIPT_TEXT.speakers}</span>
        {order.map((label) => (
          <SpeakerRenameInput
            key={label}
            label={label}
            colour={speakerColourSet(label, order)}
            editing={editing === label}
            onEdit={(on) => setEditing(on ? label : null)}
            onCommit={(typed) => onRename(label, typed)}
          />
        ))}
      </div>
      {editing !== null && <p className="muted small speaker-bar__notice">{TRANSCRIPT_TEXT.renameNotice}</p>}
    </div>
  );
}

function SpeakerRenameInput({
  label,
  colour,
  editing,
  onEdit,
  onCommit,
}: {
  label: string;
  colour: ReturnType<typeof speakerColourSet>;
  editing: boolean;
  onEdit(on: boolean): void;
  onCommit(typed: string): Promise<void>;
}) {
  const [text, setText] = useState(label);
  // Enter and the blur that follows it are one commit.
  const done = useRef(false);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    onEdit(false);
    if (commit) void onCommit(text);
  };
  if (!editing) {
    return (
      <button
        type="button"
        className={`speaker-chip speaker-chip--rename colour-${colour}`}
        title={TRANSCRIPT_TEXT.renameTooltip}
        onClick={() => {
          done.current = false;
          setText(label);
          onEdit(true);
        }}
      >
        {label}
        <span className="speaker-chip__pencil" aria-hidden="true">
          ✎
        </span>
      </button>
    );
  }
  return (
    <input
      autoFocus
      className={`speaker-chip speaker-chip--input colour-${colour}`}
      aria-label={TRANSCRIPT_TEXT.renameTooltip}
      value={text}
      onChange={(event) => setText(event.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          finish(true);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          finish(false);
        }
      }}
    />
  );
}

export function SaveStatusIndicator({ status, edited }: { status: SaveStatus; edited: number }) {
  switch (status.state) {
    case 'error':
      return (
        <span className="save-status save-status--error" title={status.error} role="status">
          {TRANSCRIPT_TEXT.saveError}
        </span>
      );
    case 'saving':
      return (
        <span className="save-status" role="status">
          <span className="save-status__pulse" aria-hidden="true" />
          {TRANSCRIPT_TEXT.saving}
        </span>
      );
    case 'saved':
      return (
        <span className="save-status" role="status">
          ✓ {edited > 0 ? TRANSCRIPT_TEXT.savedEdited.replace('{n}', String(edited)) : TRANSCRIPT_TEXT.saved}
        </span>
      );
    default:
      return null;
  }
}

function SearchIcon() {
  return (
    <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden="true">
      <circle cx="11" cy="11" r="7" />
      <path d="M20 20l-4-4" />
    </svg>
  );
}
