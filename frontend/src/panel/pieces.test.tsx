import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Office } from '../api/records';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { LastSessionRecap } from './LastSessionRecap';
import { MoveSessionDialog } from './MoveSessionDialog';
import { TypedSessionForm, wordCount } from './TypedSessionForm';

const fake = installFakeBridge();

function wrap(children: React.ReactNode) {
  return (
    <TerminologyProvider>
      <PrivacyProvider>{children}</PrivacyProvider>
    </TerminologyProvider>
  );
}

async function flush() {
  for (let i = 0; i < 4; i += 1) await act(settle);
}

const office = (fields: Partial<Office> & { id: string; name: string }): Office => ({
  address: '',
  is_default: false,
  archived_at: null,
  created_at: '2026-01-01 00:00:00',
  updated_at: '2026-01-01 00:00:00',
  ...fields,
});

const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ');

describe('the typed session', () => {
  function answerForm() {
    fake
      .answer('cmd_get_config', null)
      .answer('cmd_get_privacy_mode', false)
      .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
      .answer('cmd_list_offices', [
        office({ id: 'o1', name: 'Main Street' }),
        office({ id: 'o2', name: 'Harbor View', is_default: true }),
        office({ id: 'o3', name: 'Closed', archived_at: '2026-02-01 00:00:00' }),
      ]);
  }

  it('counts words of the trimmed text', () => {
    expect(wordCount('')).toBe(0);
    expect(wordCount('   ')).toBe(0);
    expect(wordCount('  one\ttwo\n\nthree ')).toBe(3);
  });

  it('is enabled only with 30 words and both times or neither, the end after the start', async () => {
    answerForm();
    render(wrap(<TypedSessionForm patientId="p1" sessionType="individual" setting="in-person" onBack={vi.fn()} onCreated={vi.fn()} />));
    await flush();
    const area = screen.getByLabelText('Session notes');
    const go = () => screen.getByRole('button', { name: 'Continue to note' }) as HTMLButtonElement;
    fireEvent.change(area, { target: { value: words(29) } });
    expect(screen.getByText('29 / 30 words minimum')).toBeTruthy();
    expect(go().disabled).toBe(true);
    fireEvent.change(area, { target: { value: words(30) } });
    expect(go().disabled).toBe(false);
    fireEvent.change(screen.getByLabelText('Start time'), { target: { value: '10:00' } });
    expect(screen.getByText('Enter both a start and end time (or neither).')).toBeTruthy();
    expect(go().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '10:00' } });
    expect(screen.getByText('End time must be after the start time.')).toBeTruthy();
    expect(go().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '10:50' } });
    expect(go().disabled).toBe(false);
  });

  it.each([
    ['82026-12-15', 'Enter a valid date (month, day and a four-digit year).'],
    ['1899-12-31', 'A session date must be between 1900 and one year from today.'],
  ])('a session date of %s stops the form, with or without times', async (date, message) => {
    answerForm();
    render(wrap(<TypedSessionForm patientId="p1" sessionType="individual" setting="in-person" onBack={vi.fn()} onCreated={vi.fn()} />));
    await flush();
    fireEvent.change(screen.getByLabelText('Session notes'), { target: { value: words(30) } });
    fireEvent.change(screen.getByLabelText('Session date'), { target: { value: date } });
    const go = screen.getByRole('button', { name: 'Continue to note' }) as HTMLButtonElement;
    expect(screen.getByText(message)).toBeTruthy();
    expect(go.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Start time'), { target: { value: '10:00' } });
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '10:50' } });
    expect(go.disabled).toBe(true);
    fireEvent.click(go);
    await flush();
    expect(fake.argsOf('cmd_create_typed_session')).toEqual([]);
  });

  it('a chosen billing code is an override, and the default can be taken back', async () => {
    answerForm();
    render(wrap(<TypedSessionForm patientId="p1" sessionType="individual" setting="in-person" onBack={vi.fn()} onCreated={vi.fn()} />));
    await flush();
    const picker = () => screen.getByRole('button', { name: /90837|90834/ });
    expect(picker().textContent).toContain('Default');
    fireEvent.click(picker());
    fireEvent.click(screen.getByRole('option', { name: /90834/ }));
    expect(picker().textContent).toContain('90834');
    expect(picker().textContent).toContain('Override');
    fireEvent.click(picker());
    fireEvent.click(screen.getByRole('option', { name: 'Use the default for this session type' }));
    expect(picker().textContent).toContain('90837');
    expect(picker().textContent).toContain('Default');
  });

  it('sends times, office and billing code; without times sends neither; a failure keeps the text', async () => {
    answerForm();
    let fail = true;
    const made = makeSession({ patient_id: 'p1', source: 'typed', status: 'transcribed' });
    fake.answer('cmd_create_typed_session', () => {
      if (fail) throw 'Typed notes are empty.';
      return made;
    });
    const created = vi.fn();
    render(wrap(<TypedSessionForm patientId="p1" sessionType="couples" setting="telehealth" onBack={vi.fn()} onCreated={created} />));
    await flush();
    // The default office is chosen when the list arrives; removed offices are not offered.
    expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('o2');
    expect(screen.getByRole('option', { name: 'Harbor View (default)' })).toBeTruthy();
    expect(screen.queryByRole('option', { name: 'Closed' })).toBeNull();
    const text = `  ${words(30)}  `;
    fireEvent.change(screen.getByLabelText('Session notes'), { target: { value: text } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue to note' }));
    await flush();
    expect(fake.argsOf('cmd_create_typed_session')[0]).toEqual({
      patientId: 'p1',
      text,
      sessionType: 'couples',
      sessionSetting: 'telehealth',
      officeId: 'o2',
      cptCode: '90847',
    });
    expect(screen.getByRole('alert').textContent).toBe('Typed notes are empty.');
    expect((screen.getByLabelText('Session notes') as HTMLTextAreaElement).value).toBe(text);

    fail = false;
    fireEvent.change(screen.getByLabelText('Session date'), { target: { value: '2026-03-05' } });
    fireEvent.change(screen.getByLabelText('Start time'), { target: { value: '14:00' } });
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '14:45' } });
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'o1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue to note' }));
    await flush();
    const sent = fake.argsOf('cmd_create_typed_session')[1];
    expect(sent.startedAt).toBe(new Date(2026, 2, 5, 14, 0).toISOString());
    expect(sent.endedAt).toBe(new Date(2026, 2, 5, 14, 45).toISOString());
    expect(sent.officeId).toBe('o1');
    expect(created).toHaveBeenCalledWith(made);
  });
});

describe('the last-session recap', () => {
  it.each([
    [{ session_summary: '- Slept better\n- Homework set' }, ['Slept better', 'Homework set']],
    [{ note_subjective: 'Felt calmer.', note_format: 'dap' }, ['No recap was generated for this session — showing the data', 'Felt calmer.']],
    [
      { note_subjective: 'Felt calmer.', note_assessment: 'Improving.', note_format: 'birp' },
      ['No recap was generated for this session — showing the response', 'Improving.'],
    ],
    [{ transcript: 'words' }, ['Notes not yet generated for this session.']],
    [{}, ['No notes or transcript available.']],
  ])('%o shows %j', (fields, texts) => {
    render(<LastSessionRecap session={makeSession({ patient_id: 'p1', ...fields })} />);
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Last session/ }));
    expect(screen.queryByText(texts[0])).toBeNull();
  });
});

describe('moving a session', () => {
  const me = makePatient({ name: 'Jane Smith' });
  const others = [makePatient({ name: 'Alex Other' }), makePatient({ name: 'Sam Second' })];
  const archived = makePatient({ name: 'Old Archived', archived_at: '2026-01-01 00:00:00' });

  function answerMove() {
    const all = [me, ...others, archived];
    fake
      .answer('cmd_get_config', null)
      .answer('cmd_get_privacy_mode', false)
      .answer('list_patients', ({ includeArchived }) => all.filter((p) => includeArchived || !p.archived_at));
  }

  it('lists everyone else, filters by the trimmed query, and moves to the chosen one', async () => {
    answerMove();
    let fail = true;
    fake.answer('cmd_transfer_session', () => {
      if (fail) throw 'Session not found.';
      return null;
    });
    const transferred = vi.fn();
    render(wrap(<MoveSessionDialog sessionId="s1" patientId={me.id} patientName={me.name} onClose={vi.fn()} onTransferred={transferred} />));
    await flush();
    expect(fake.argsOf('list_patients')).toEqual([{ includeArchived: false }]);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Alex Other', 'Sam Second']);
    const search = screen.getByPlaceholderText('Search clients…');
    fireEvent.change(search, { target: { value: '   ' } });
    expect(screen.getAllByRole('option')).toHaveLength(2);
    fireEvent.change(search, { target: { value: ' SAM ' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Sam Second']);
    fireEvent.change(search, { target: { value: 'nobody' } });
    expect(screen.getByText('No matches.')).toBeTruthy();
    fireEvent.change(search, { target: { value: '' } });
    const move = screen.getByRole('button', { name: 'Move session' }) as HTMLButtonElement;
    expect(move.disabled).toBe(true);
    fireEvent.click(screen.getByRole('option', { name: 'Sam Second' }));
    fireEvent.click(move);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Session not found.');
    expect(screen.getByRole('option', { name: 'Sam Second' }).getAttribute('aria-selected')).toBe('true');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Move session' }));
    await flush();
    expect(fake.argsOf('cmd_transfer_session').at(-1)).toEqual({ sessionId: 's1', newPatientId: others[1].id });
    expect(transferred).toHaveBeenCalledWith(others[1].id);
  });
});
