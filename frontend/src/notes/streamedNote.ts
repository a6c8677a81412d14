// The note as it streams in: the model writes a JSON object, one text value a section, and the
// clinician should see sections filling, never the braces, quotes and escapes of that format.

export interface StreamedSection {
  key: string;
  text: string;
  /** Whether the section's closing quote has come. */
  complete: boolean;
}

export type StreamedNoteView =
  | { kind: 'sections'; sections: StreamedSection[] }
  /** The answer is no object (a prose answer): shown as the text it is. */
  | { kind: 'text'; text: string };

const ESCAPES: Record<string, string> = { n: '\n', t: '\t', r: '', b: '', f: '', '"': '"', '\\': '\\', '/': '/' };

/**
 * Reads as much of a streamed answer as has come. A fenced block is read inside its fence; the
 * object's text values become sections in their order; nested values (goal reports, flags) are
 * stepped over. An unfinished escape at the end waits for its next piece.
 */
export function readStreamedNote(raw: string): StreamedNoteView {
  let text = raw.replace(/^\s+/, '');
  const fence = /^```[a-zA-Z]*\s*/.exec(text);
  if (fence) text = text.slice(fence[0].length);
  if (text === '') return { kind: 'sections', sections: [] };
  if (text[0] !== '{') return { kind: 'text', text: raw.trim() };

  const sections: StreamedSection[] = [];
  let i = 1;
  const n = text.length;
  const skipBlank = () => {
    while (i < n && /[\s,]/.test(text[i])) i++;
  };
  // A string from its opening quote; `done` when its closing quote came.
  const readString = (): { value: string; done: boolean } => {
    let value = '';
    i++; // the opening quote
    while (i < n) {
      const c = text[i];
      if (c === '"') {
        i++;
        return { value, done: true };
      }
      if (c === '\\') {
        if (i + 1 >= n) return { value, done: false };
        const e = text[i + 1];
        if (e === 'u') {
          const hex = text.slice(i + 2, i + 6);
          if (hex.length < 4) return { value, done: false };
          value += /^[0-9a-fA-F]{4}$/.test(hex) ? String.fromCharCode(parseInt(hex, 16)) : '';
          i += 6;
          continue;
        }
        value += ESCAPES[e] ?? e;
        i += 2;
        continue;
      }
      value += c;
      i++;
    }
    return { value, done: false };
  };
  // Steps over a nested object or array, or a bare word or number.
  const skipValue = () => {
    if (text[i] === '{' || text[i] === '[') {
      let depth = 0;
      while (i < n) {
        const c = text[i];
        if (c === '"') {
          readString();
          continue;
        }
        if (c === '{' || c === '[') depth++;
        if (c === '}' || c === ']') {
          depth--;
          if (depth === 0) {
            i++;
            return;
          }
        }
        i++;
      }
      return;
    }
    while (i < n && !/[,}\s]/.test(text[i])) i++;
  };

  while (i < n) {
    skipBlank();
    if (i >= n || text[i] === '}') break;
    if (text[i] !== '"') {
      // Not a key where one belongs: nothing more can be read as sections.
      break;
    }
    const key = readString();
    if (!key.done) break;
    while (i < n && /\s/.test(text[i])) i++;
    if (text[i] !== ':') break;
    i++;
    while (i < n && /\s/.test(text[i])) i++;
    if (i >= n) {
      sections.push({ key: key.value, text: '', complete: false });
      break;
    }
    if (text[i] === '"') {
      const value = readString();
      sections.push({ key: key.value, text: value.value, complete: value.done });
      if (!value.done) break;
    } else {
      skipValue();
    }
  }
  return { kind: 'sections', sections };
}

const RECAP_KEYS = new Set(['recap', 'session_recap', 'summary', 'session_summary']);

/** The label a streamed key shows under: the template's label, the recap's, else the key in words. */
export function streamedLabel(key: string, labels: ReadonlyMap<string, string>): string {
  const known = labels.get(key);
  if (known) return known;
  if (RECAP_KEYS.has(key)) return 'Session Recap';
  const words = key.replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}
