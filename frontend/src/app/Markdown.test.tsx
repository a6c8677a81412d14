import { describe, expect, it } from 'vitest';
import { parseBlocks } from './Markdown';

describe('reading Markdown blocks', () => {
  it('splits headings, paragraphs over several lines and lists, with CRLF or LF line ends', () => {
    const source = '# Title\r\nFirst line\r\nsecond line\r\n\r\n### Terms\n1. one\n2. two\n   continued\n- bullet\n\nEnd';
    expect(parseBlocks(source)).toEqual([
      { kind: 'heading', level: 1, text: 'Title' },
      { kind: 'paragraph', text: 'First line second line' },
      { kind: 'heading', level: 3, text: 'Terms' },
      { kind: 'list', ordered: true, items: ['one', 'two continued'] },
      { kind: 'list', ordered: false, items: ['bullet'] },
      { kind: 'paragraph', text: 'End' },
    ]);
  });
});
