import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { readTextSize, TranscriptViewer } from './TranscriptViewer';

function Viewer({ text }: { text: string }) {
  const [search, setSearch] = useState('');
  return <TranscriptViewer text={text} search={search} onSearch={setSearch} />;
}

function current() {
  return document.querySelector('[data-current-match]');
}

describe('the transcript viewer', () => {
  beforeEach(() => window.localStorage.clear());

  it('steps through matches with Enter and Shift+Enter, wrapping at both ends', () => {
    render(<Viewer text="aa aa aa" />);
    const input = screen.getByPlaceholderText('Search transcript…');
    fireEvent.change(input, { target: { value: 'AA' } });
    expect(screen.getByText('1 of 3')).toBeTruthy();
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByText('3 of 3')).toBeTruthy();
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByText('1 of 3')).toBeTruthy();
    fireEvent.keyDown(input, { key: 'Enter', shiftKey: true });
    expect(screen.getByText('3 of 3')).toBeTruthy();
    expect(document.querySelectorAll('mark')).toHaveLength(3);
    expect(current()?.textContent).toBe('aa');
    // A new query starts at its first match again.
    fireEvent.change(input, { target: { value: 'a a' } });
    expect(screen.getByText('1 of 2')).toBeTruthy();
    fireEvent.change(input, { target: { value: 'zz' } });
    expect(screen.getByText('No matches')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect((input as HTMLInputElement).value).toBe('');
    expect(document.querySelectorAll('mark')).toHaveLength(0);
  });

  it('keeps the text size for every viewer; an unknown stored size means the smallest', () => {
    window.localStorage.setItem('tessarine.transcriptFontSize', 'huge');
    expect(readTextSize()).toBe('xs');
    const { unmount } = render(<Viewer text="words" />);
    fireEvent.click(screen.getByRole('button', { name: 'Medium text' }));
    expect(window.localStorage.getItem('tessarine.transcriptFontSize')).toBe('base');
    unmount();
    render(<Viewer text="words" />);
    expect(screen.getByRole('button', { name: 'Medium text' }).getAttribute('aria-pressed')).toBe('true');
  });
});
