// The built-in release notes, the version order, and the reading of a manifest's notes.

import { invokeCommand } from '../api/client';

export interface ReleaseEntry {
  version: string;
  date: string;
  title?: string;
  highlights: string[];
}

/** Newest first. */
export const RELEASE_NOTES: ReleaseEntry[] = [
  {
    version: '1.4.0',
    date: '2026-10-06',
    title: 'BIRP, GIRP, PIRP and SIRP notes',
    highlights: [
      'New: BIRP, GIRP, PIRP and SIRP note formats.',
      'Regenerate keeps your edits, can redo one section, and takes instructions.',
      'Imported notes keep their format.',
      'New: treatment goals on the client page, referenced in notes when a session works on them.',
      'Goals and diagnoses have their own sections on the client page.',
      'Lite notes are 2–3× faster on Mac.',
      'Add a diagnosis right before generating a note.',
      'Miscellaneous bug fixes.',
    ],
  },
  {
    version: '1.3.9',
    date: '2026-09-25',
    title: 'Automatic cleanup on finalize',
    highlights: [
      'Finalizing a note can delete its recording and transcript for you.',
      'A one-time notice explains what is kept and what is removed.',
      'Storage settings show how much space recordings use.',
    ],
  },
  {
    version: '1.3.7',
    date: '2026-09-22',
    title: 'Claim-ready exports',
    highlights: [
      'Exports can carry the billing code and the diagnosis codes.',
      'Choose the header fields of exports for each client.',
      'A practice-wide default for export headers.',
      'The counselor and the office appear in the export header.',
      'File names carry initials, never the full name.',
      'Clearer spacing in exported PDFs.',
    ],
  },
  {
    version: '1.3.6',
    date: '2026-09-10',
    title: 'Clinical-ready exports',
    highlights: [
      'Export a finished note as a PDF on US Letter paper.',
      'Copy a note as plain text with one click.',
      'Save a note as a text file.',
      'Exports begin with a header naming the client and the session date.',
      'Section headings are kept in every export.',
      'Printing uses the system dialog when a PDF cannot be made.',
    ],
  },
  {
    version: '1.3.5',
    date: '2026-09-06',
    title: 'Notes without a recording',
    highlights: [
      'Type a session summary and get a full note without recording.',
      'Record the date and times of a typed session.',
      'The last session recap appears before you start.',
      'Move a session to another client.',
    ],
  },
  {
    version: '1.3.3',
    date: '2026-08-26',
    title: 'Bring your history into Tessarine',
    highlights: [
      'Import earlier notes from text, Markdown, RTF, PDF and clinical-document files.',
      'The session date is read from the imported document.',
      'Imported notes are split into the sections of a note template.',
      'Imported sessions are finalized at once.',
      'The case overview includes imported notes.',
      'Import a transcript file for a session.',
      'Import an audio recording and transcribe it.',
    ],
  },
  {
    version: '1.3.2',
    date: '2026-08-04',
    title: 'Transcript quality and reliability',
    highlights: [
      'Fewer repeated phrases in transcripts.',
      'Long silences no longer produce invented words.',
      'Transcription resumes after the app restarts.',
      'Edit the transcript and relabel speakers.',
      'Clearer messages when a microphone stops delivering sound.',
    ],
  },
  {
    version: '1.3.0',
    date: '2026-07-29',
    title: 'Telehealth accuracy',
    highlights: [
      'Telehealth sessions record the far end from your call app.',
      'Echo of the far end is removed from your microphone.',
      'A warning when the client audio was lost during a session.',
      'Call apps are detected when a recording starts.',
      'Better speaker labels in telehealth sessions.',
    ],
  },
  {
    version: '1.2.0',
    date: '2026-06-28',
    title: 'Speaker identification',
    highlights: ['Improved speaker identification on transcripts.'],
  },
  {
    version: '1.1.0',
    date: '2026-06-22',
    title: 'Couples therapy',
    highlights: [
      'Couples sessions tell both partners apart.',
      'Notes for couples sessions address each partner.',
      'Add a second participant to a client.',
      'Couples-specific note templates.',
      'Partner labels in the transcript.',
    ],
  },
  {
    version: '1.0.1',
    date: '2026-06-17',
    title: 'Quality of life',
    highlights: [
      'Keyboard shortcuts for search, a new client and settings.',
      'Privacy mode shows initials instead of names.',
      'Faster start-up.',
    ],
  },
  {
    version: '1.0.0',
    date: '2026-06-05',
    title: 'First production release',
    highlights: [
      'Record, transcribe and write notes entirely on your computer.',
      'An encrypted database for every record.',
      'An app lock for your practice data.',
    ],
  },
  {
    version: '0.10.0',
    date: '2026-06-04',
    title: 'Bigger workflow improvements',
    highlights: [
      'Pending notes gather in one place.',
      'Notes are generated in the background, one after another.',
      'A session panel that stays open while you browse.',
      'Auto-stop ends a recording that was left running.',
    ],
  },
];

function leadingNumber(part: string | undefined): number {
  const digits = /^\d+/.exec(part ?? '');
  return digits ? Number(digits[0]) : 0;
}

/** Negative when a is older than b, zero when equal, positive when newer; three parts count. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < 3; i += 1) {
    const diff = leadingNumber(pa[i]) - leadingNumber(pb[i]);
    if (diff !== 0) return diff;
  }
  return 0;
}

/** The entries not newer than the running version and, when one was seen, newer than it. */
export function unseenReleases(running: string, lastSeen: string | null): ReleaseEntry[] {
  return RELEASE_NOTES.filter(
    (entry) =>
      compareVersions(entry.version, running) <= 0 &&
      (lastSeen === null || compareVersions(entry.version, lastSeen) > 0),
  );
}

export const releaseNotesApi = {
  runningVersion: () => invokeCommand('cmd_get_app_version'),
  lastSeen: () => invokeCommand('cmd_get_last_seen_release'),
  setLastSeen: (version: string) => invokeCommand('cmd_set_last_seen_release', { version }),
  entries: () => RELEASE_NOTES,
  unseen: unseenReleases,
};

export interface ParsedReleaseBody {
  title: string | null;
  highlights: string[];
}

/** The title (a first line wholly in double asterisks) and the "- " lines of a manifest's notes. */
export function parseReleaseBody(text: string | null | undefined): ParsedReleaseBody {
  const lines = (text ?? '').split(/\r?\n/).map((line) => line.trim());
  const bold = /^\*\*(.+)\*\*$/.exec(lines[0] ?? '');
  return {
    title: bold ? bold[1] : null,
    highlights: lines.filter((line) => line.startsWith('- ')).map((line) => line.slice(2)),
  };
}
