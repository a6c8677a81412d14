import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CptCodePicker } from './CptCodePicker';

function show(props: Partial<Parameters<typeof CptCodePicker>[0]> = {}) {
  const onChange = vi.fn();
  render(<CptCodePicker value={null} onChange={onChange} {...props} />);
  return onChange;
}

function openPicker() {
  fireEvent.click(screen.getByRole('button'));
  return screen.getByPlaceholderText('Search by code or name (e.g. 90837 or crisis)');
}

function optionTexts() {
  return screen.queryAllByRole('option').map((option) => option.textContent);
}

describe('the billing-code picker', () => {
  it('picks the only code found on Enter, and nothing while several are found', () => {
    const onChange = show();
    const search = openPicker();
    fireEvent.change(search, { target: { value: '908' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.change(search, { target: { value: '90837' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('90837');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('offers the default only for an override, and hands on null for it', () => {
    const onChange = show({ value: '90834', isOverride: true, allowDefault: true });
    expect(screen.getByRole('button').textContent).toContain('Override');
    openPicker();
    expect(optionTexts()[0]).toBe('Use the default for this session type');
    fireEvent.click(screen.getByRole('option', { name: 'Use the default for this session type' }));
    expect(onChange).toHaveBeenCalledWith(null);
  });

  it('shows the default tag and no default choice for the type default', () => {
    const onChange = show({ value: '90837', allowDefault: true });
    expect(screen.getByRole('button').textContent).toContain('Default');
    openPicker();
    expect(optionTexts()).not.toContain('Use the default for this session type');
    // Picking the current code while it is the default hands it on.
    fireEvent.click(screen.getAllByRole('option').find((o) => o.textContent?.startsWith('90837'))!);
    expect(onChange).toHaveBeenCalledWith('90837');
  });

  it('ignores the current override picked again, and closes on Escape', () => {
    const onChange = show({ value: '90834', isOverride: true, allowDefault: true });
    openPicker();
    fireEvent.click(screen.getAllByRole('option').find((o) => o.textContent?.startsWith('90834'))!);
    expect(onChange).not.toHaveBeenCalled();
    const search = openPicker();
    fireEvent.keyDown(search, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('names a code the catalogue lacks and says when nothing matches', () => {
    show({ value: '12345' });
    expect(screen.getByRole('button').textContent).toBe('12345Not in catalog');
    const search = openPicker();
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No matching codes.')).toBeTruthy();
  });

  it('lists the details of an entry: category, add-on and typical minutes', () => {
    show();
    const search = openPicker();
    fireEvent.change(search, { target: { value: '9083' } });
    const texts = optionTexts();
    expect(texts.find((t) => t?.startsWith('90832'))).toMatch(/Individual Psychotherapy · 16–37 min$/);
    expect(texts.find((t) => t?.startsWith('90838'))).toMatch(/Individual Psychotherapy · add-on · 53\+ min$/);
  });
});
