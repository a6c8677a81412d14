// A session recap: a bulleted list when it is written as dash items, else one paragraph.

/** The recap's items: its lines, split further where a dash item follows a sentence's end. */
export function recapItems(recap: string): string[] {
  return recap
    .split('\n')
    .filter((line) => line.trim() !== '')
    .flatMap((line) => line.split(/(?<=[.!?])\s*(?=-\s)/))
    .map((piece) => piece.replace(/^\s*/, '').replace(/^- /, '').trim())
    .filter((piece) => piece !== '');
}

export function isBulleted(recap: string): boolean {
  return recap.trimStart().startsWith('- ') || recap.includes('\n- ');
}

export function RecapDisplay({ recap }: { recap: string }) {
  const items = recapItems(recap);
  if (isBulleted(recap) && items.length > 0) {
    return (
      <ul className="recap-list">
        {items.map((item, index) => (
          <li key={index}>{item}</li>
        ))}
      </ul>
    );
  }
  return <p className="recap-text">{recap}</p>;
}
