import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { TranscriptTurn } from '../api/records';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { TranscriptEditor, type TranscriptEditorHandle } from './TranscriptEditor';

const fake = installFakeBridge();

const TURNS: TranscriptTurn[] = [
  { speaker: 'Therapist', text: 'Hello <b>there</b>', start_cs: 0, end_cs: 100 },
  { speaker: 'Speaker B', text: 'Hi', start_cs: 100, end_cs: 200 },
  { speaker: 'Client', text: 'Hey hey', start_cs: 200, end_cs: 300 },
];

function fields() {
  return screen.getAllByRole('textbox', { name: 'Turn text' }) as HTMLTextAreaElement[];
}

describe('TranscriptEditor', () => {
  it('splits on Enter and joins on Backspace at a row start, saving through flush', async () => {
    const saved: TranscriptTurn[][] = [];
    const handle: { current: TranscriptEditorHandle | null } = { current: null };
    render(<TranscriptEditor turns={TURNS} onSave={async (t) => void saved.push(t)} editorRef={handle} />);
    const third = fields()[2];
    third.setSelectionRange(3, 3);
    fireEvent.keyDown(third, { key: 'Enter' });
    expect(fields().map((f) => f.value)).toEqual(['Hello <b>there</b>', 'Hi', 'Hey', ' hey']);
    expect(document.activeElement).toBe(fields()[3]);
    const second = fields()[1];
    second.setSelectionRange(0, 0);
    fireEvent.keyDown(second, { key: 'Backspace' });
    expect(fields().map((f) => f.value)).toEqual(['Hello <b>there</b> Hi', 'Hey', ' hey']);
    const first = fields()[0];
    first.setSelectionRange(0, 0);
    fireEvent.keyDown(first, { key: 'Backspace' });
    expect(fields()).toHaveLength(3);
    await act(() => handle.current!.flush());
    expect(saved).toEqual([
      [
        { speaker: 'Therapist', text: 'Hello <b>there</b> Hi', start_cs: 0, end_cs: 200 },
        { speaker: 'Client', text: 'Hey', start_cs: 200, end_cs: null },
        { speaker: 'Client', text: 'hey', start_cs: null, end_cs: 300 },
      ],
    ]);
    expect(screen.getByRole('status').textContent).toContain('Saved · 3 edited');
  });

  it('gives an unlabeled turn a speaker even when no turn has one yet', async () => {
    const saved: TranscriptTurn[][] = [];
    const handle: { current: TranscriptEditorHandle | null } = { current: null };
    const unlabeled: TranscriptTurn[] = [
      { speaker: null, text: 'How was the week?', start_cs: 0, end_cs: 100 },
      { speaker: null, text: 'Better.', start_cs: 100, end_cs: 200 },
    ];
    render(<TranscriptEditor turns={unlabeled} onSave={async (t) => void saved.push(t)} editorRef={handle} />);
    fireEvent.click(screen.getAllByRole('button', { name: 'Unlabeled' })[1]);
    const items = screen.getAllByRole('menuitemradio');
    // The labels the transcription gives, whatever the word for the people seen.
    expect(items.map((item) => item.textContent)).toEqual(['Therapist', 'Patient']);
    fireEvent.click(items[1]);
    await act(() => handle.current!.flush());
    expect(saved.at(-1)?.map((turn) => turn.speaker)).toEqual([null, 'Patient']);
  });

  it('offers the labels in use, and the standard ones only while fewer than two are in use', () => {
    const cases: Array<[TranscriptTurn[], string[]]> = [
      // Two speakers named, one of them renamed: no stray standard label beside them.
      [TURNS.slice(0, 2), ['Therapist✓', 'Speaker B']],
      [[{ speaker: 'Sam', text: 'Hi' }, { speaker: 'Therapist', text: 'Hello' }], ['Sam✓', 'Therapist']],
      [[{ speaker: 'Therapist', text: 'Hello' }, { speaker: 'Therapist', text: 'Go on' }], ['Therapist✓', 'Patient']],
    ];
    for (const [turns, offered] of cases) {
      const view = render(<TranscriptEditor turns={turns} onSave={async () => undefined} />);
      fireEvent.click(screen.getAllByTitle('Change speaker')[0]);
      expect(screen.getAllByRole('menuitemradio').map((item) => item.textContent)).toEqual(offered);
      view.unmount();
    }
  });

  it('opens the speaker menu above a chip near the bottom of the rows box, below one near its top', () => {
    const rect = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 100, width: 100, x: 0, y: top, toJSON: () => ({}) });
    const spy = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      if (this.classList.contains('transcript-editor__rows')) return rect(0, 300) as DOMRect;
      if (this.classList.contains('speaker-menu__list')) return rect(0, 90) as DOMRect;
      const row = Number(this.closest('[data-row-id]')?.getAttribute('data-row-id') ?? 0);
      return rect(this.closest('[data-row-id]') ? (row % 2 === 0 ? 260 : 10) : 0, 24) as DOMRect;
    });
    try {
      render(<TranscriptEditor turns={TURNS} onSave={async () => undefined} />);
      const rows = [...document.querySelectorAll('[data-row-id]')];
      for (const row of rows) {
        const id = Number(row.getAttribute('data-row-id'));
        fireEvent.click(row.querySelector('button[title="Change speaker"]') as HTMLElement);
        const menu = row.querySelector('[role=menu]') as HTMLElement;
        expect(menu.classList.contains('speaker-menu__list--up'), `row ${id}`).toBe(id % 2 === 0);
        fireEvent.keyDown(menu, { key: 'Escape' });
      }
    } finally {
      spy.mockRestore();
    }
  });

  it('asks before a merge and merges only on Merge', async () => {
    const onSave = vi.fn(async () => undefined);
    let pressed = 'Cancel';
    fake.answer('shell_message_dialog', () => pressed);
    render(<TranscriptEditor turns={TURNS} onSave={onSave} />);
    const rename = async (label: string, typed: string) => {
      const chip = screen.getAllByTitle('Rename this speaker everywhere').find((b) => b.textContent === `${label}✎`);
      fireEvent.click(chip!);
      const input = screen.getByRole('textbox', { name: 'Rename this speaker everywhere' });
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.keyDown(input, { key: 'Enter' });
      fireEvent.blur(input);
      await act(settle);
    };
    await rename('Speaker B', 'client');
    expect(fake.argsOf('shell_message_dialog')).toEqual([
      {
        message:
          '"Speaker B" and "Client" will be combined into a single speaker across 2 turns. This can\'t be undone.',
        title: 'Merge speakers?',
        kind: 'warning',
        buttons: { ok: 'Merge', cancel: 'Cancel' },
      },
    ]);
    expect(screen.getAllByTitle('Change speaker').map((b) => b.textContent)).toEqual(['Therapist', 'Speaker B', 'Client']);
    pressed = 'Merge';
    await rename('Speaker B', 'client');
    expect(fake.argsOf('shell_message_dialog')).toHaveLength(2);
    expect(screen.getAllByTitle('Change speaker').map((b) => b.textContent)).toEqual(['Therapist', 'Client', 'Client']);
  });

  it('shows text from outside as text and searches it literally', () => {
    render(<TranscriptEditor turns={TURNS} onSave={async () => undefined} />);
    expect(document.querySelector('b')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Search transcript…'), { target: { value: '<b>' } });
    expect(screen.getByText('1 of 1')).toBeTruthy();
    expect(document.querySelector('mark.mark--active')?.textContent).toBe('<b>');
    fireEvent.change(screen.getByPlaceholderText('Search transcript…'), { target: { value: 'hey' } });
    expect(screen.getByText('1 of 2')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next match' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next match' }));
    expect(screen.getByText('1 of 2')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Search transcript…'), { target: { value: 'zzz' } });
    expect(screen.getByText('No matches')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Next match' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a failed save with the back end\'s sentence as its tooltip', async () => {
    const handle: { current: TranscriptEditorHandle | null } = { current: null };
    render(
      <TranscriptEditor
        turns={TURNS}
        onSave={() => Promise.reject('Session not found, or notes are already finalized')}
        editorRef={handle}
      />,
    );
    fireEvent.change(fields()[1], { target: { value: 'Hi!' } });
    await act(() => handle.current!.flush());
    const status = screen.getByRole('status');
    expect(status.textContent).toBe('Couldn’t save — retrying on next edit');
    expect(status.getAttribute('title')).toBe('Session not found, or notes are already finalized');
  });
});
