// End-to-end cases: each gets the running application ({ page, home }) and throws on failure.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawn } from 'node:child_process';

// Calls a command on the interface's own channel object and waits for its one answer.
export function invokeFromPage(page, name, args = {}) {
  return page.evaluate(
    (name, args) =>
      new Promise((resolve) => {
        const bridge = window.__e2eChannel;
        const id = 900000 + Math.floor(Math.random() * 100000);
        const onAnswer = (callId, ok, payload) => {
          if (callId !== id) return;
          bridge.answered.disconnect(onAnswer);
          resolve({ ok, value: JSON.parse(payload) });
        };
        bridge.answered.connect(onAnswer);
        bridge.invoke(id, name, JSON.stringify(args));
      }),
    name,
    args,
  );
}

// Starts recording the back-end events of that name that reach the page.
export function recordEvents(page, name) {
  return page.evaluate((name) => {
    window.__e2eEvents ??= [];
    window.__e2eChannel.event.connect((n, payload) => {
      if (n === name) window.__e2eEvents.push({ name: n, payload: JSON.parse(payload) });
    });
  }, name);
}

export async function waitForEvent(page, name) {
  const handle = await page.waitForFunction(
    (name) => (window.__e2eEvents ?? []).find((e) => e.name === name),
    { timeout: 15000 },
    name,
  );
  return handle.jsonValue();
}

// Saves a picture of the page when E2E_SCREENSHOTS names a folder (for looking at it by eye).
export async function snapshot(page, name) {
  const folder = process.env.E2E_SCREENSHOTS;
  if (folder) await page.screenshot({ path: `${folder}/${name}.png` });
}

// Pictures of the page at the two window sizes that matter: a roomy one and the smallest.
// `scrollTo` names an element to bring into view first.
export async function snapshotSizes(page, name, scrollTo) {
  if (!process.env.E2E_SCREENSHOTS) return;
  for (const [width, height] of [
    [1280, 820],
    [900, 600],
  ]) {
    await page.setViewport({ width, height });
    if (scrollTo) await page.evaluate((selector) => document.querySelector(selector)?.scrollIntoView({ block: 'start' }), scrollTo);
    await new Promise((r) => setTimeout(r, 300));
    await snapshot(page, `${name}-${width}x${height}`);
  }
  await page.setViewport({ width: 1280, height: 820 });
}

// Answers the next file dialog of that kind ('open' or 'save') with `path`, or with null for a
// cancelled one, so that no native dialog waits for a click. The one place that knows how a
// dialog is answered in this rig.
export async function answerNextFileDialog(page, kind, path) {
  const name = kind === 'save' ? 'shell_save_file_dialog' : 'shell_open_file_dialog';
  await page.evaluate(
    (name, path) => {
      window.__e2eDialogAnswers ??= {};
      (window.__e2eDialogAnswers[name] ??= []).push(path);
    },
    name,
    path,
  );
}

// Clicks the first element of that tag whose text holds `text`.
async function clickText(page, selector, text) {
  await page.waitForFunction(
    (selector, text) => [...document.querySelectorAll(selector)].some((e) => e.textContent.includes(text)),
    { timeout: 15000 },
    selector,
    text,
  );
  await page.evaluate(
    (selector, text) => {
      const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
      el.click();
    },
    selector,
    text,
  );
}

async function waitForText(page, text) {
  await page.waitForFunction((text) => document.body.innerText.includes(text), { timeout: 15000 }, text);
}


// Onboarding and the agreement done through their commands, records made by `setup`, then the
// main window shown with them.
async function openMainWindow(page, setup = async () => undefined) {
  assert.equal((await invokeFromPage(page, 'cmd_complete_onboarding')).ok, true);
  assert.equal((await invokeFromPage(page, 'cmd_accept_eula')).ok, true);
  const made = await setup();
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: 15000 });
  await waitForText(page, '+ New');
  return made;
}

async function createPatient(page, fields) {
  const created = await invokeFromPage(page, 'create_patient', { dob: null, notes: null, pronouns: null, ...fields });
  assert.equal(created.ok, true, JSON.stringify(created));
  return created.value;
}

async function typedSession(page, patientId, text) {
  const made = await invokeFromPage(page, 'cmd_create_typed_session', {
    patientId,
    text,
    sessionType: 'individual',
    sessionSetting: 'in-person',
    startedAt: '2026-03-05T14:30:00Z',
    endedAt: '2026-03-05T15:20:00Z',
    cptCode: null,
  });
  assert.equal(made.ok, true, JSON.stringify(made));
  return made.value;
}

// Opens a patient's page from the sidebar (the list reloads on every navigation).
async function openPatient(page, name) {
  await clickText(page, 'a', name);
  await page.waitForFunction((name) => document.querySelector('h1')?.textContent === name, { timeout: 15000 }, name);
}

async function clickIn(page, sectionHeading, buttonText) {
  await page.waitForFunction(
    (heading, text) =>
      [...document.querySelectorAll('section')].some(
        (s) => s.querySelector('h2')?.textContent.startsWith(heading) && [...s.querySelectorAll('button')].some((b) => b.textContent === text),
      ),
    { timeout: 15000 },
    sectionHeading,
    buttonText,
  );
  await page.evaluate(
    (heading, text) => {
      const section = [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent.startsWith(heading));
      [...section.querySelectorAll('button')].find((b) => b.textContent === text).click();
    },
    sectionHeading,
    buttonText,
  );
}

async function typeInto(page, selector, text) {
  await page.waitForSelector(selector, { timeout: 15000 });
  await page.click(selector);
  await page.type(selector, text);
}

function sidebarHas(page, name) {
  return page.evaluate((name) => [...document.querySelectorAll('aside a, nav a, a')].some((a) => a.textContent.includes(name)), name);
}

export const tests = {
  async 'a command invoked from the page is answered by the back end'({ page }) {
    const answer = await invokeFromPage(page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
    await snapshot(page, 'start');
  },

  async 'an unknown command is refused with its name'({ page }) {
    const answer = await invokeFromPage(page, 'cmd_no_such_thing');
    assert.deepEqual(answer, { ok: false, value: 'Command cmd_no_such_thing not found' });
  },

  async 'a command that changes state sends its event to the page'({ page }) {
    await recordEvents(page, 'app-lock-changed');
    const answer = await invokeFromPage(page, 'cmd_set_app_lock_enabled', { enabled: true });
    assert.deepEqual(answer, { ok: true, value: null });
    const event = await waitForEvent(page, 'app-lock-changed');
    assert.equal(event.payload, true);
    const stored = await invokeFromPage(page, 'cmd_get_app_lock_enabled');
    assert.deepEqual(stored, { ok: true, value: true });
  },

  async 'the agreement leads to the patient list, and a new patient survives a restart'(app) {
    let { page } = app;
    // The onboarding flow comes later; mark it done through its command.
    assert.equal((await invokeFromPage(page, 'cmd_complete_onboarding')).ok, true);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: 15000 });
    await waitForText(page, 'End User License Agreement');
    await snapshot(page, 'agreement');
    await page.waitForSelector('input[type=checkbox]');
    await page.click('input[type=checkbox]');
    await clickText(page, 'button', 'Accept & continue');
    const status = await invokeFromPage(page, 'cmd_get_eula_status');
    assert.equal(status.value.needs_acceptance, false);

    await clickText(page, 'button', '+ New');
    await page.waitForSelector('#patient-name');
    await page.type('#patient-name', 'Jordan Example');
    await clickText(page, 'button', 'Create client');
    await page.waitForFunction(
      () => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Jordan Example')),
      { timeout: 15000 },
    );
    await snapshot(page, 'patient-list');
    const listed = await invokeFromPage(page, 'list_patients', { includeArchived: false });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.deepEqual(listed.value.map((p) => p.name), ['Jordan Example']);

    page = await app.restart();
    await page.waitForFunction(
      () => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Jordan Example')),
      { timeout: 20000 },
    );
  },

  async 'a script from another origin is blocked by the content policy'({ page }) {
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const violations = [];
          document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
          const s = document.createElement('script');
          s.src = 'https://example.invalid/x.js';
          s.onload = () => resolve({ loaded: true, violations });
          s.onerror = () => setTimeout(() => resolve({ loaded: false, violations }), 100);
          document.head.appendChild(s);
        }),
    );
    assert.equal(outcome.loaded, false);
    assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), JSON.stringify(outcome));
  },

  async 'the encrypted database and its key are on disk and a setting survives a restart'(app) {
    let { page } = app;
    const set = await invokeFromPage(page, 'cmd_set_config', { key: 'e2e_check', value: 'kept' });
    assert.equal(set.ok, true, JSON.stringify(set));
    const dataDir = join(app.home, 'data', 'com.tessarine.notes');
    assert.ok(existsSync(join(dataDir, '.dbkey')));
    const head = readFileSync(join(dataDir, 'tessarine.db')).subarray(0, 16).toString('latin1');
    assert.notEqual(head, 'SQLite format 3\0');
    page = await app.restart();
    const read = await invokeFromPage(page, 'cmd_get_config', { key: 'e2e_check' });
    assert.deepEqual(read, { ok: true, value: 'kept' });
  },

  async 'a second launch on the same data hands over and ends'(app) {
    const env = { ...app.env, TESSARINE_REMOTE_DEBUGGING: '' };
    const exe = app.child.spawnargs[app.child.spawnargs.length - 1];
    const second = spawn('xvfb-run', ['-a', exe, '--some-argument'], { env, stdio: 'ignore' });
    const code = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the second launch did not end')), 30000);
      second.once('exit', (c) => {
        clearTimeout(timer);
        resolve(c);
      });
    });
    assert.equal(code, 0);
    const answer = await invokeFromPage(app.page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
  },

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
    await page.waitForSelector('[role=option]', { timeout: 15000 });
    await snapshotSizes(page, 'patient-page-diagnosis-picker', '#diagnoses-heading');
    await page.type('input[placeholder^="Search by code or name (e.g. F41.1"]', '.1');
    await clickText(page, '[role=option]', 'Generalized anxiety disorder');
    await page.waitForFunction(() => document.querySelector('.diagnosis-chip')?.textContent.includes('F41.1'), { timeout: 15000 });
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
    await page.waitForFunction(() => !document.querySelector('h1'), { timeout: 15000 });
    assert.equal(await sidebarHas(page, 'Riley Page'), false);
    await clickText(page, 'button', 'Show archived');
    await openPatient(page, 'Riley Page');
    await waitForText(page, 'Archived');
    await clickText(page, 'button', 'Unarchive');
    await waitForText(page, 'Start New Session');
    await clickText(page, 'button', 'Hide archived');
    await page.waitForFunction(() => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Riley Page')), { timeout: 15000 });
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
    await page.waitForSelector('[role=dialog]', { timeout: 15000 });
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
    await page.waitForFunction(() => !document.querySelector('[role=dialog]') && !document.querySelector('h1'), { timeout: 15000 });
    const found = await invokeFromPage(page, 'get_patient', { id: patient.id });
    assert.deepEqual(found, { ok: true, value: null });
  },

  async 'a transcript imported from the page appears as a session, and the CSV export writes the chosen file'(app) {
    const { page, home } = app;
    await openMainWindow(page, () => createPatient(page, { name: 'Morgan Import' }));
    await openPatient(page, 'Morgan Import');
    await waitForText(page, 'No sessions recorded yet.');
    const transcriptFile = join(home, 'visit.txt');
    writeFileSync(transcriptFile, 'Therapist: How was the week?\nClient: Calmer than the last one.\n');
    await answerNextFileDialog(page, 'open', [transcriptFile]);
    await clickText(page, 'button', 'Import transcript');
    await waitForText(page, 'Session 1');
    await waitForText(page, 'Imported');
    await snapshotSizes(page, 'patient-page-imported', '#sessions-heading');

    const csvFile = join(home, 'chosen-name.csv');
    await answerNextFileDialog(page, 'save', csvFile);
    await clickText(page, 'button', 'Export CSV');
    for (let i = 0; i < 60 && !existsSync(csvFile); i++) await new Promise((r) => setTimeout(r, 250));
    assert.ok(existsSync(csvFile), 'the CSV file was not written');
    const csv = readFileSync(csvFile, 'utf8');
    assert.ok(csv.split(/\r?\n/).length >= 2, csv);
    assert.ok(!(await page.evaluate(() => document.body.innerText.includes('Exporting…'))));
  },
};
