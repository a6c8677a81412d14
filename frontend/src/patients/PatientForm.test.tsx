import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Patient } from '../api/records';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter, useLocation } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred, makePatient } from '../test/fixtures';
import { DateOfBirthInput } from './DateOfBirthInput';
import { PatientForm } from './PatientForm';

const fake = installFakeBridge();

function Where() {
  return <output data-testid="path">{useLocation().path}</output>;
}

async function show(patient: Patient | null = null) {
  const onSaved = vi.fn();
  const onCancel = vi.fn();
  fake.answer('cmd_get_config', null);
  render(
    <TerminologyProvider>
      <MemoryRouter initialPath="/patients">
        <PatientForm patient={patient} onSaved={onSaved} onCancel={onCancel} />
        <Where />
      </MemoryRouter>
    </TerminologyProvider>,
  );
  await act(settle);
  return { onSaved, onCancel };
}

function nameField() {
  return screen.getByRole('textbox', { name: /Full name/ }) as HTMLInputElement;
}

function choose(label: string, value: string) {
  fireEvent.change(screen.getByRole('combobox', { name: label }), { target: { value } });
}

function chosen(label: string) {
  return (screen.getByRole('combobox', { name: label }) as HTMLSelectElement).value;
}

async function submit() {
  fireEvent.submit(nameField().form!);
  await act(settle);
}

describe('the patient form', () => {
  it('refuses a name of blanks with "Name is required" and sends nothing', async () => {
    await show();
    expect(screen.getByRole('heading', { name: 'New client' })).toBeTruthy();
    expect(document.activeElement).toBe(nameField());
    expect(nameField().required).toBe(true);
    fireEvent.change(nameField(), { target: { value: '  ' } });
    await submit();
    expect(screen.getByRole('alert').textContent).toBe('Name is required');
    expect(fake.calls.filter((call) => call.name === 'create_patient')).toEqual([]);
  });

  it('leaves an empty name to the field itself, which keeps the form from being sent', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Create client' }));
    await act(settle);
    expect(nameField().validity.valueMissing).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake.calls.filter((call) => call.name === 'create_patient')).toEqual([]);
  });

  it('creates with the trimmed name and explicit nulls, then goes to the new page', async () => {
    const created = makePatient({ name: 'Jane Smith' });
    fake.answer('create_patient', created);
    const { onSaved } = await show();
    fireEvent.change(nameField(), { target: { value: '  Jane Smith ' } });
    expect((screen.getByRole('button', { name: 'Create client' }) as HTMLButtonElement).type).toBe('submit');
    await submit();
    expect(fake.argsOf('create_patient')).toEqual([{ name: 'Jane Smith', dob: null, notes: null, pronouns: null }]);
    expect(onSaved).toHaveBeenCalledWith(created);
    expect(screen.getByTestId('path').textContent).toBe(`/patients/${created.id}`);
  });

  it('sends the date of birth, the notes as typed and the pronouns', async () => {
    fake.answer('create_patient', makePatient({ name: 'Jane Smith' }));
    await show();
    fireEvent.change(nameField(), { target: { value: 'Jane Smith' } });
    choose('Month', '03');
    choose('Day', '05');
    choose('Year', '1990');
    choose('Pronouns (optional)', 'she/her');
    fireEvent.change(screen.getByRole('textbox', { name: /Intake notes/ }), { target: { value: ' Referred by GP. ' } });
    await submit();
    expect(fake.argsOf('create_patient')).toEqual([
      { name: 'Jane Smith', dob: '1990-03-05', notes: ' Referred by GP. ', pronouns: 'she/her' },
    ]);
  });

  it('edits: fills the fields, sends all four unchanged, and clears a removed date of birth', async () => {
    const jane = makePatient({ name: 'Jane Smith', dob: '1990-03-05', notes: 'Intake.', pronouns: 'they/them' });
    fake.answer('update_patient', ({ id }) => ({ ...jane, id }));
    const { onSaved } = await show(jane);
    expect(screen.getByRole('heading', { name: 'Edit client' })).toBeTruthy();
    expect(screen.getByText("Update this client's profile.")).toBeTruthy();
    expect([chosen('Month'), chosen('Day'), chosen('Year')]).toEqual(['03', '05', '1990']);
    expect(screen.getByRole('button', { name: 'Save changes' })).toBeTruthy();
    await submit();
    expect(fake.argsOf('update_patient')[0]).toEqual({
      id: jane.id,
      name: 'Jane Smith',
      dob: '1990-03-05',
      notes: 'Intake.',
      pronouns: 'they/them',
    });
    expect(onSaved).toHaveBeenCalled();
    expect(screen.getByTestId('path').textContent).toBe(`/patients/${jane.id}`);

    choose('Year', '');
    await submit();
    expect(fake.argsOf('update_patient').at(-1)).toMatchObject({ dob: null });
  });

  it('shows the refusal of the back end and keeps the fields; "Saving…" while it runs', async () => {
    const answer = deferred<Patient>();
    fake.answer('create_patient', () => answer.promise);
    const { onSaved } = await show();
    fireEvent.change(nameField(), { target: { value: 'Jane Smith' } });
    fireEvent.submit(nameField().form!);
    const saving = screen.getByRole('button', { name: 'Saving…' }) as HTMLButtonElement;
    expect(saving.disabled).toBe(true);
    await act(async () => answer.reject('Date of birth must be in YYYY-MM-DD format'));
    expect(screen.getByRole('alert').textContent).toBe('Date of birth must be in YYYY-MM-DD format');
    expect(nameField().value).toBe('Jane Smith');
    expect(onSaved).not.toHaveBeenCalled();
    expect(screen.getByTestId('path').textContent).toBe('/patients');
  });

  it('cancels through its callback', async () => {
    const { onCancel } = await show();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe('the date-of-birth choices', () => {
  function showDate(value = '') {
    const onChange = vi.fn();
    render(<DateOfBirthInput value={value} onChange={onChange} />);
    return onChange;
  }

  function dayCount() {
    return screen.getByRole('combobox', { name: 'Day' }).querySelectorAll('option').length - 1;
  }

  it.each([
    ['2023', '28'],
    ['2024', '29'],
  ])('limits day 31 of February %s to %s', (year, last) => {
    const onChange = showDate();
    choose('Year', year);
    choose('Day', '31');
    expect(onChange).toHaveBeenLastCalledWith('');
    choose('Month', '02');
    expect(chosen('Day')).toBe(last);
    expect(onChange).toHaveBeenLastCalledWith(`${year}-02-${last}`);
    expect(dayCount()).toBe(Number(last));
  });

  it('offers 31 days until both month and year are chosen, and years from now back to 1900', () => {
    showDate();
    expect(dayCount()).toBe(31);
    choose('Month', '04');
    expect(dayCount()).toBe(31);
    choose('Year', '2001');
    expect(dayCount()).toBe(30);
    const years = [...screen.getByRole('combobox', { name: 'Year' }).querySelectorAll('option')].map((o) => o.value);
    expect(years[1]).toBe(String(new Date().getFullYear()));
    expect(years.at(-1)).toBe('1900');
    expect(years).toContain('1915');
    const months = [...screen.getByRole('combobox', { name: 'Month' }).querySelectorAll('option')];
    expect(months.map((o) => o.textContent).slice(0, 2)).toEqual(['Month', 'January']);
    expect(months.at(-1)?.value).toBe('12');
  });

  it('keeps a stored year older than the oldest one offered', () => {
    const onChange = showDate('1897-06-02');
    expect(chosen('Year')).toBe('1897');
    choose('Day', '09');
    expect(onChange).toHaveBeenLastCalledWith('1897-06-09');
  });

  it('passes on an empty value when a choice of a complete date is cleared', () => {
    const onChange = showDate('1990-03-05');
    choose('Year', '');
    expect(onChange).toHaveBeenLastCalledWith('');
    choose('Year', '1991');
    expect(onChange).toHaveBeenLastCalledWith('1991-03-05');
  });
});
