// Literal search in a text: every character of the query stands for itself, case is ignored,
// matches are found from left to right without overlap.

export interface TextPiece {
  text: string;
  /** The index of the match this piece is, or null outside matches. */
  match: number | null;
}

/** The text cut into pieces outside and inside the matches of the trimmed query. */
export function searchPieces(text: string, search: string): TextPiece[] {
  const query = search.trim().toLowerCase();
  if (!query) return [{ text, match: null }];
  // Lower-casing can change a text's length; searching a lowered copy is only safe when not.
  const lowered = text.toLowerCase();
  const haystack = lowered.length === text.length ? lowered : text;
  const needle = lowered.length === text.length ? query : search.trim();
  const pieces: TextPiece[] = [];
  let from = 0;
  let count = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: text.slice(from, at), match: null });
    pieces.push({ text: text.slice(at, at + needle.length), match: count++ });
    from = at + needle.length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from), match: null });
  return pieces;
}

export function matchCount(text: string, search: string): number {
  return searchPieces(text, search).filter((piece) => piece.match !== null).length;
}
