import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { onWindowEvent } from '../events/window';
import { TerminologyProvider } from '../providers/terminology';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient } from '../test/fixtures';
import { DiagnosisQuickAdd } from './DiagnosisQuickAdd';

const fake = installFakeBridge();

function show(patient = makePatient({ id: 'p1', name: 'Ada', diagnoses: [{ code: 'F41.1', label: 'Generalized anxiety disorder' }] })) {
  fake.answer('cmd_get_config', null);
  const onSaved = vi.fn();
  const view = render(
    <TerminologyProvider>
      <DiagnosisQuickAdd patient={patient} onSaved={onSaved} />
    </TerminologyProvider>,
  );
  return { onSaved, view };
}

describe('DiagnosisQuickAdd', () => {
  it('shows nothing for an archived patient', () => {
    const { view } = show(makePatient({ name: 'Gone', archived_at: '2026-01-01 00:00:00' }));
    expect(view.container.textContent).toBe('');
  });

  it('saves the whole new list and tells the other views', async () => {
    const saved = makePatient({ id: 'p1', name: 'Ada', diagnoses: [] });
    fake.answer('cmd_set_patient_diagnoses', saved);
    const heard = vi.fn();
    const stop = onWindowEvent('patient-updated', heard);
    const { onSaved } = show();
    expect(screen.getByText('F41.1')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    fireEvent.click(screen.getByRole('button', { name: /Remove F41\.1/ }));
    await act(settle);
    stop();
    expect(fake.argsOf('cmd_set_patient_diagnoses')).toEqual([{ patientId: 'p1', diagnoses: [] }]);
    expect(onSaved).toHaveBeenCalledWith(saved);
    expect(heard).toHaveBeenCalledWith(saved);
  });

  it('says why a save failed', async () => {
    fake.answer('cmd_set_patient_diagnoses', () => Promise.reject('Patient not found'));
    show();
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    fireEvent.click(screen.getByRole('button', { name: /Remove F41\.1/ }));
    await act(settle);
    expect(screen.getByText("Couldn't save the diagnosis: Patient not found")).toBeTruthy();
  });
});
