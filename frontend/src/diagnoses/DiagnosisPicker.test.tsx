import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Diagnosis } from '../api/records';
import { DiagnosisPicker } from './DiagnosisPicker';

const GAD: Diagnosis = { code: 'F41.1', label: 'Generalized anxiety disorder' };

function show(diagnoses: Diagnosis[] = []) {
  const onChange = vi.fn();
  render(
    <div>
      <p>outside</p>
      <DiagnosisPicker diagnoses={diagnoses} onChange={onChange} />
    </div>,
  );
  return onChange;
}

function field() {
  return screen.getByRole('textbox') as HTMLInputElement;
}

function resultCodes() {
  return screen.queryAllByRole('option').map((option) => option.querySelector('.mono')?.textContent);
}

describe('the diagnosis picker', () => {
  it('leaves chosen codes out of the results', () => {
    show([GAD]);
    expect(field().placeholder).toBe('Add another diagnosis…');
    fireEvent.change(field(), { target: { value: 'F41' } });
    expect(resultCodes()).toEqual(['F41.0', 'F41.3', 'F41.8', 'F41.9']);
  });

  it('shows no list for a blank query', () => {
    show();
    expect(field().placeholder).toBe('Search by code or name (e.g. F41.1 or anxiety)');
    fireEvent.focus(field());
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('adds a clicked entry at the end, then empties and closes the search', () => {
    const onChange = show([GAD]);
    fireEvent.change(field(), { target: { value: 'f43.10' } });
    const option = screen.getByRole('option');
    expect(option.textContent).toContain('Trauma- and Stressor-Related Disorders');
    fireEvent.click(option);
    expect(onChange).toHaveBeenCalledWith([GAD, { code: 'F43.10', label: 'Post-traumatic stress disorder, unspecified' }]);
    expect(field().value).toBe('');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('removes a chip and closes the list on a press outside', () => {
    const onChange = show([GAD]);
    fireEvent.click(screen.getByRole('button', { name: 'Remove F41.1' }));
    expect(onChange).toHaveBeenCalledWith([]);
    fireEvent.change(field(), { target: { value: 'F41' } });
    fireEvent.mouseDown(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(field().value).toBe('');
  });

  it('reads as one line per diagnosis when read-only, and as nothing without any', () => {
    const { container, rerender } = render(<DiagnosisPicker diagnoses={[GAD]} onChange={() => undefined} readOnly />);
    expect(container.textContent).toBe('F41.1 — Generalized anxiety disorder');
    rerender(<DiagnosisPicker diagnoses={[]} onChange={() => undefined} readOnly />);
    expect(container.textContent).toBe('');
  });
});
