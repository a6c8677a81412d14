// End-to-end cases: The patient page and deleting a patient.
import assert from 'node:assert/strict';
import { invokeFromPage, STATE_WAIT, snapshotSizes, clickText, waitForText, openMainWindow, createPatient, typedSession, openPatient, clickIn, typeInto, sidebarHas } from '../helpers.mjs';

export const tests = {
  async 'the patient page: sessions, a diagnosis and a goal that survive a restart, archive and unarchive'(app) {
    let { page } = app;
    const patient = await openMainWindow(page, async () => {
      const made = await createPatient(page, { name: 'Riley Page', notes: 'Referred by primary care for sleep problems.' });
      await typedSession(page, made.id, 'Client reported better sleep this week.');
      await typedSession(page, made.id, 'Worked on a plan for exercise.');
      return made;
    });
    await openPatient(page, 'Riley Page');
    await waitForText(page, 'Session 2');
    await waitForText(page, '2 total');
    await snapshotSizes(page, 'patient-page-sessions', '#sessions-heading');

    await clickIn(page, 'Diagnoses', 'Add');
    await typeInto(page, 'input[placeholder^="Search by code or name (e.g. F41.1"]', 'F41');
    await page.waitForSelector('[role=option]', { timeout: STATE_WAIT });
    await snapshotSizes(page, 'patient-page-diagnosis-picker', '#diagnoses-heading');
    await page.type('input[placeholder^="Search by code or name (e.g. F41.1"]', '.1');
    await clickText(page, '[role=option]', 'Generalized anxiety disorder');
    await page.waitForFunction(() => document.querySelector('.diagnosis-chip')?.textContent.includes('F41.1'), { timeout: STATE_WAIT });
    await clickIn(page, 'Diagnoses', 'Done');
    await clickIn(page, 'Treatment Goals', 'Add');
    await typeInto(page, 'input[aria-label="Goal 1"]', '2.5 hours of exercise weekly');
    await clickIn(page, 'Treatment Goals', 'Save');
    await waitForText(page, 'Notes mention a goal only when the session worked on it.');
    await snapshotSizes(page, 'patient-page-record');
    await clickText(page, 'button', 'Client settings');
    await waitForText(page, 'Psychodynamic');
    await clickText(page, 'button', 'Intake notes');
    await snapshotSizes(page, 'patient-page-settings');

    page = await app.restart();
    await openPatient(page, 'Riley Page');
    await waitForText(page, 'F41.1 — Generalized anxiety disorder');
    await waitForText(page, '2.5 hours of exercise weekly');
    const stored = await invokeFromPage(page, 'get_patient', { id: patient.id });
    assert.deepEqual(stored.value.diagnoses, [{ code: 'F41.1', label: 'Generalized anxiety disorder' }]);
    assert.equal(stored.value.treatment_goals, '- 2.5 hours of exercise weekly');

    await clickText(page, 'button', 'Archive');
    await clickText(page, 'button', 'Yes, archive');
    await page.waitForFunction(() => !document.querySelector('h1'), { timeout: STATE_WAIT });
    // The sidebar's list reloads after the archive has answered: the row goes soon after the page.
    await page.waitForFunction(
      (name) => ![...document.querySelectorAll('a')].some((a) => a.textContent.includes(name)),
      { timeout: STATE_WAIT },
      'Riley Page',
    );
    assert.equal(await sidebarHas(page, 'Riley Page'), false);
    await clickText(page, 'button', 'Show archived');
    await openPatient(page, 'Riley Page');
    await waitForText(page, 'Archived');
    await clickText(page, 'button', 'Unarchive');
    await waitForText(page, 'Start New Session');
    await clickText(page, 'button', 'Hide archived');
    await page.waitForFunction(() => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Riley Page')), { timeout: STATE_WAIT });
    const listed = await invokeFromPage(page, 'list_patients', { includeArchived: false });
    assert.deepEqual(listed.value.map((p) => p.name), ['Riley Page']);
  },

  async 'the deletion dialog shows what goes and deletes the patient'({ page }) {
    const patient = await openMainWindow(page, async () => {
      const made = await createPatient(page, { name: 'Casey Gone' });
      await typedSession(page, made.id, 'A typed note.');
      return made;
    });
    await openPatient(page, 'Casey Gone');
    await clickText(page, 'button', 'Delete');
    await clickText(page, 'button', 'Continue');
    await page.waitForSelector('[role=dialog]', { timeout: STATE_WAIT });
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('[role=dialog] .summary-box__row')].map((r) => [r.children[0].textContent, r.children[1].textContent]),
    );
    assert.deepEqual(rows, [
      ['Sessions', '1'],
      ['Transcripts', '1'],
      ['Finalized notes', '0'],
      ['Audio recordings', '0 B'],
    ]);
    await snapshotSizes(page, 'patient-page-delete');
    await clickText(page, 'button', 'Yes, permanently delete');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]') && !document.querySelector('h1'), { timeout: STATE_WAIT });
    const found = await invokeFromPage(page, 'get_patient', { id: patient.id });
    assert.deepEqual(found, { ok: true, value: null });
  },
};
