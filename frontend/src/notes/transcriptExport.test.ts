import { expect, it } from 'vitest';
import { transcriptFileName } from './transcriptExport';

it.each([
  ['Ada Lovelace', '2026-03-05 14:30:00Z', 'A.L. — 2026-03-05 transcript.txt'],
  ['  ', '2026-03-05T14:30:00Z', 'Session — 2026-03-05 transcript.txt'],
  ['Cher', null, 'C. —  transcript.txt'],
])('a transcript of %j recorded %j is proposed as %j', (name, recordedAt, file) => {
  expect(transcriptFileName(name, recordedAt)).toBe(file);
});
