import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { StreamedNote } from './NoteProgressViews';

describe('the note while the model writes it', () => {
  it('shows the sections filling under their labels, with no wire text and no markup run', () => {
    const { container } = render(
      <StreamedNote
        noteFormat="dap"
        text={'{ "data": "Reported poor sleep.", "assessment": "", "plan": "<script src=\\"https://x.example/a.js\\"></script> Follow'}
      />,
    );
    expect(screen.getByText('Data')).toBeTruthy();
    expect(screen.getByText('Reported poor sleep.')).toBeTruthy();
    // An empty finished section is not shown as written.
    expect(screen.queryByText('Assessment')).toBeNull();
    expect(screen.getByText('Plan')).toBeTruthy();
    const shown = container.textContent ?? '';
    for (const wire of ['{', '"data"', '":', '\\"']) expect(shown).not.toContain(wire);
    // The model's markup is text on screen, never an element.
    expect(container.querySelector('script')).toBeNull();
    expect(shown).toContain('<script src="https://x.example/a.js"></script> Follow');
  });
});
