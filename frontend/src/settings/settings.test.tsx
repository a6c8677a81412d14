import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { formatBytes } from '../api/format';
import type { Office } from '../api/records';
import { onWindowEvent } from '../events/window';
import { installFakeBridge } from '../test/fakeBridge';
import { storedChoice, storedHeaderFields, toggledHeaderFields } from './rules';
import { flush, section, showTab } from '../test/settingsPage';

const fake = installFakeBridge();

function office(id: string, name: string, is_default = false, archived_at: string | null = null): Office {
  return { id, name, address: '', is_default, archived_at, created_at: '', updated_at: '' };
}

/** A back end whose settings live in one map, with failures on demand. */
function answerSettings(config: Record<string, string> = {}) {
  const failing = new Set<string>();
  let offices: Office[] = [office('o1', 'Main Street', true)];
  const fail = (name: string) => {
    if (failing.has(name)) throw 'The database is locked.';
  };
  fake
    .answer('cmd_get_config', ({ key }) => config[key as string] ?? null)
    .answer('cmd_set_config', ({ key, value }) => {
      fail(`set:${key}`);
      if (value == null || value === '') delete config[key as string];
      else config[key as string] = value as string;
      return null;
    })
    .answer('cmd_get_modality', () => config.therapy_modality ?? 'integrative')
    .answer('cmd_set_modality', ({ modality }) => {
      fail('cmd_set_modality');
      config.therapy_modality = modality as string;
      return null;
    })
    .answer('cmd_get_note_format', () => config.note_format ?? 'soap')
    .answer('cmd_set_note_format', ({ format }) => {
      fail('cmd_set_note_format');
      config.note_format = format as string;
      return null;
    })
    .answer('cmd_get_note_density', () => config.note_density ?? 'brief')
    .answer('cmd_set_note_density', null)
    .answer('cmd_get_note_quotes', () => config.note_quotes ?? 'some')
    .answer('cmd_set_note_quotes', null)
    .answer('cmd_get_note_custom_instructions', null)
    .answer('cmd_set_note_custom_instructions', () => {
      fail('cmd_set_note_custom_instructions');
      return null;
    })
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('cmd_set_cpt_default', null)
    .answer('cmd_list_offices', () => offices)
    .answer('cmd_create_office', ({ name, address }) => {
      const made = office(`o${offices.length + 1}`, name as string);
      made.address = address as string;
      offices = [...offices, made];
      return made;
    })
    .answer('cmd_set_default_office', ({ id }) => (offices = offices.map((o) => ({ ...o, is_default: o.id === id }))))
    .answer('cmd_remove_office', ({ id }) => (offices = offices.map((o) => (o.id === id ? { ...o, archived_at: 'now', is_default: false } : o))));
  return { config, failing };
}

describe('the settings rules', () => {
  it.each([
    [null, ['client', 'counselor', 'office', 'cpt', 'diagnosis']],
    ['not json', ['client', 'counselor', 'office', 'cpt', 'diagnosis']],
    ['{"client":true}', ['client', 'counselor', 'office', 'cpt', 'diagnosis']],
    ['["cpt","nonsense",3,"client"]', ['cpt', 'client']],
    ['[]', []],
  ])('the stored header %j ticks %j', (stored, fields) => {
    expect(storedHeaderFields(stored)).toEqual(fields);
  });

  it('an unticked header field ticked again goes to the end', () => {
    const without = toggledHeaderFields(['client', 'counselor', 'office'], 'client');
    expect(without).toEqual(['counselor', 'office']);
    expect(toggledHeaderFields(without, 'client')).toEqual(['counselor', 'office', 'client']);
  });

  it.each([
    [null, 'brief'],
    ['', 'brief'],
    ['standard', 'standard'],
    ['verbose', 'brief'],
  ])('a stored density %j shows %j', (stored, shown) => {
    expect(storedChoice(stored, ['brief', 'standard', 'detailed'] as const, 'brief')).toBe(shown);
  });

  it.each([
    [1_234_567, '1 MB'],
    [2e9, '2.0 GB'],
    [512, '512 B'],
  ])('formatBytes(%d) is %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('the profile tab', () => {
  it('stores a field when it loses focus, trimmed, and tells the layout', async () => {
    const { config } = answerSettings({ therapist_name: 'Jordan Rivera' });
    const updates: unknown[] = [];
    const off = onWindowEvent('profile-updated', () => updates.push(1));
    await showTab('profile');
    const name = screen.getByPlaceholderText('Jordan Rivera, LCSW') as HTMLInputElement;
    expect(name.value).toBe('Jordan Rivera');
    // Leaving a field unchanged still stores it.
    fireEvent.blur(name);
    await flush();
    expect(screen.getByText('Saved.')).toBeTruthy();
    const practice = screen.getByPlaceholderText('Mountain Therapy Group');
    fireEvent.change(practice, { target: { value: '  Harbor Counseling  ' } });
    fireEvent.blur(practice);
    await flush();
    expect(config.practice_name).toBe('Harbor Counseling');
    fireEvent.change(practice, { target: { value: '   ' } });
    fireEvent.blur(practice);
    await flush();
    expect('practice_name' in config).toBe(false);
    expect(updates).toHaveLength(3);
    off();
  });

  it('a failed store shows why, no "Saved.", and the stored value back in the field', async () => {
    const { failing } = answerSettings({ license_number: 'LCSW 1' });
    failing.add('set:license_number');
    await showTab('profile');
    const licence = screen.getByPlaceholderText('LCSW 12345') as HTMLInputElement;
    fireEvent.change(licence, { target: { value: 'LPC 1' } });
    fireEvent.blur(licence);
    await flush();
    expect(section('Profile').getByRole('alert').textContent).toBe('The database is locked.');
    expect(screen.queryByText('Saved.')).toBeNull();
    expect(licence.value).toBe('LCSW 1');
  });

  it('adds, makes default and removes an office; an empty name is refused', async () => {
    answerSettings();
    const updates: unknown[] = [];
    const off = onWindowEvent('offices-updated', () => updates.push(1));
    await showTab('profile');
    const offices = section('Offices');
    fireEvent.click(offices.getByRole('button', { name: '+ Add office' }));
    fireEvent.change(offices.getByPlaceholderText('Main Street Office'), { target: { value: '   ' } });
    fireEvent.click(offices.getByRole('button', { name: 'Add office' }));
    await flush();
    expect(offices.getByText('Office name is required.')).toBeTruthy();
    expect(fake.argsOf('cmd_create_office')).toEqual([]);
    fireEvent.change(offices.getByPlaceholderText('Main Street Office'), { target: { value: 'Harbor View' } });
    fireEvent.click(offices.getByRole('button', { name: 'Add office' }));
    await flush();
    expect(fake.argsOf('cmd_create_office')).toEqual([{ name: 'Harbor View', address: '' }]);
    expect(offices.getByText('Harbor View')).toBeTruthy();
    expect(offices.queryByText('Office name is required.')).toBeNull();

    const harbor = document.querySelector('[data-office="Harbor View"]') as HTMLElement;
    fireEvent.click(within(harbor).getByRole('button', { name: 'Make default' }));
    await flush();
    expect(within(document.querySelector('[data-office="Harbor View"]') as HTMLElement).getByText('Default')).toBeTruthy();

    const main = document.querySelector('[data-office="Main Street"]') as HTMLElement;
    fireEvent.click(within(main).getByRole('button', { name: 'Remove' }));
    fireEvent.click(within(main).getByRole('button', { name: 'Yes' }));
    await flush();
    expect(document.querySelector('[data-office="Main Street"]')).toBeNull();
    expect(updates).toHaveLength(3);
    off();
  });
});

describe('the notes tab', () => {
  it('never unticks the last modality, and reads a stored value loosely', async () => {
    answerSettings({ therapy_modality: ' cbt ,, act ' });
    await showTab('notes');
    const modality = section('Therapy Modality');
    const box = (label: RegExp) => modality.getByRole('checkbox', { name: label });
    expect(box(/^CBT/).getAttribute('aria-checked')).toBe('true');
    expect(box(/^ACT/).getAttribute('aria-checked')).toBe('true');
    expect(modality.getAllByRole('checkbox').filter((b) => b.getAttribute('aria-checked') === 'true')).toHaveLength(2);
    fireEvent.click(box(/^CBT/));
    await flush();
    expect(fake.argsOf('cmd_set_modality')).toEqual([{ modality: 'act' }]);
    fireEvent.click(box(/^ACT/));
    await flush();
    expect(fake.argsOf('cmd_set_modality')).toHaveLength(1);
    expect(box(/^ACT/).getAttribute('aria-checked')).toBe('true');
  });

  it('marks "Concise" and "Some quotes" active when nothing is stored', async () => {
    answerSettings();
    await showTab('notes');
    const active = (name: string) =>
      section(name)
        .getAllByRole('radio')
        .filter((r) => r.getAttribute('aria-checked') === 'true')
        .map((r) => r.textContent);
    expect(active('Note Detail Level')).toEqual([expect.stringMatching(/^Concise/)]);
    expect(active('Direct Quotes')).toEqual([expect.stringMatching(/^Some quotes/)]);
  });

  it('a failed write shows why and the old value: note format, pronouns, export header, instructions', async () => {
    const { failing } = answerSettings({ therapist_pronouns: 'she/her', export_header_fields: 'not json' });
    failing.add('cmd_set_note_format').add('set:therapist_pronouns').add('set:export_header_fields').add('cmd_set_note_custom_instructions');
    await showTab('notes');

    fireEvent.click(section('Note Format').getByRole('radio', { name: /^DAP/ }));
    await flush();
    expect(section('Note Format').getByRole('alert').textContent).toBe('The database is locked.');
    expect(section('Note Format').getByRole('radio', { name: /^SOAP/ }).getAttribute('aria-checked')).toBe('true');

    const pronouns = section('Your Pronouns').getByRole('combobox') as HTMLSelectElement;
    expect(pronouns.value).toBe('she/her');
    fireEvent.change(pronouns, { target: { value: '' } });
    await flush();
    expect(pronouns.value).toBe('she/her');
    expect(section('Your Pronouns').getByRole('alert')).toBeTruthy();

    const header = section('Exported Note Header');
    const ticked = () => header.getAllByRole('checkbox').filter((b) => (b as HTMLInputElement).checked).length;
    expect(ticked()).toBe(5);
    fireEvent.click(header.getAllByRole('checkbox')[0]);
    await flush();
    expect(ticked()).toBe(5);
    expect(header.getByRole('alert')).toBeTruthy();

    const instructions = screen.getByLabelText('Custom instructions');
    fireEvent.change(instructions, { target: { value: 'Person-first language.' } });
    fireEvent.blur(instructions);
    await flush();
    expect(section('Note Generation').getByRole('alert')).toBeTruthy();
    expect(section('Note Generation').queryByText('Saved')).toBeNull();
    expect((instructions as HTMLTextAreaElement).value).toBe('');
  });

  it('keeps the fixed client texts of the export header and the quotes when the practice says "patient"', async () => {
    answerSettings({ terminology: 'patient' });
    await showTab('notes');
    for (const [name, wording] of [
      ['Exported Note Header', 'This is the default for every client; you can change it per client when exporting'],
      ['Exported Note Header', "The client's diagnoses"],
      ['Direct Quotes', "How much of the client's own words appear verbatim in generated notes."],
      ['Direct Quotes', "Client's voice throughout"],
    ]) {
      const text = screen.getByRole('region', { name }).textContent ?? '';
      expect(text).toContain(wording);
      expect(text).not.toMatch(/patient/i);
    }
    expect(section('Exported Note Header').getByRole('checkbox', { name: /Client name/ })).toBeTruthy();
    // The modality line does follow the practice's word.
    expect(screen.getByRole('region', { name: 'Therapy Modality' }).textContent).toContain('Default modalities for new patients.');
  });

  it('stores the export header in order and "Not specified" pronouns as a deletion', async () => {
    const { config } = answerSettings({ therapist_pronouns: 'he/him' });
    await showTab('notes');
    const header = section('Exported Note Header');
    fireEvent.click(header.getByRole('checkbox', { name: /Client name/ }));
    await flush();
    fireEvent.click(header.getByRole('checkbox', { name: /Client name/ }));
    await flush();
    expect(JSON.parse(config.export_header_fields)).toEqual(['counselor', 'office', 'cpt', 'diagnosis', 'client']);
    fireEvent.change(section('Your Pronouns').getByRole('combobox'), { target: { value: '' } });
    await flush();
    expect('therapist_pronouns' in config).toBe(false);
    expect(fake.argsOf('cmd_set_config').at(-1)).toEqual({ key: 'therapist_pronouns', value: null });
  });
});
