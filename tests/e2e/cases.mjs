// End-to-end cases: each gets the running application ({ page, home }) and throws on failure.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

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

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Speech into the rig's microphone (the null sink `micfeed` of the private sound server that the
// test command starts); answers when it has been played.
function speak(home, text) {
  const wav = join(home, `speech-${Date.now()}.wav`);
  assert.equal(spawnSync('espeak-ng', ['-w', wav, text]).status, 0, 'espeak-ng');
  const played = spawnSync('paplay', ['-d', 'micfeed', wav], { env: process.env });
  assert.equal(played.status, 0, `paplay: ${played.stderr}`);
}

function recordingsFolder(app) {
  return join(app.home, 'data', 'com.tessarine.notes', 'recordings');
}

// Every file of the recordings folder begins with the encrypted file's magic.
function assertNoPlainAudio(app) {
  for (const name of readdirSync(recordingsFolder(app))) {
    const head = readFileSync(join(recordingsFolder(app), name)).subarray(0, 8).toString('latin1');
    assert.equal(head, 'TESS_AUD', `${name} is not encrypted`);
  }
}

async function startRecording(page) {
  assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
  const patient = await invokeFromPage(page, 'create_patient', { name: 'Riley Example' });
  assert.equal(patient.ok, true, JSON.stringify(patient));
  const started = await invokeFromPage(page, 'cmd_start_recording', {
    patientId: patient.value.id,
    sessionType: 'individual',
    numSpeakers: 2,
    sessionSetting: 'in-person',
  });
  assert.equal(started.ok, true, JSON.stringify(started));
  return started.value.session_id;
}

// Saves a picture of the page when E2E_SCREENSHOTS names a folder (for looking at it by eye).
export async function snapshot(page, name) {
  const folder = process.env.E2E_SCREENSHOTS;
  if (folder) await page.screenshot({ path: `${folder}/${name}.png` });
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
  async 'a recording through the running app is stored encrypted on a recorded session'(app) {
    const { page } = app;
    await recordEvents(page, 'recording-level');
    const id = await startRecording(page);
    await pause(1000);
    speak(app.home, 'Today we talked about sleep and about the week ahead.');
    const elapsed = await invokeFromPage(page, 'cmd_get_recording_elapsed');
    assert.ok(elapsed.ok && elapsed.value >= 1, JSON.stringify(elapsed));
    const active = await invokeFromPage(page, 'cmd_get_active_recording');
    assert.equal(active.value.session.id, id);
    const activity = await invokeFromPage(page, 'cmd_get_activity_snapshot');
    assert.equal(activity.value.recording.session.id, id);
    const stopped = await invokeFromPage(page, 'cmd_stop_recording');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    assert.equal(stopped.value.session.status, 'recorded');
    assert.ok(stopped.value.session.duration_sec >= 2, JSON.stringify(stopped.value.session));
    const levels = await page.evaluate(() => window.__e2eEvents.map((e) => e.payload.level));
    assert.ok(levels.some((l) => l > 0.3), 'no loud level during the speech');
    assert.ok(levels.some((l) => l < 0.02), 'no quiet level before the speech');
    assertNoPlainAudio(app);
  },

  async 'a recording cut off by a crash is recovered encrypted at the next start'(app) {
    let { page } = app;
    const id = await startRecording(page);
    const until = Date.now() + 10000;
    while (Date.now() < until) speak(app.home, 'This session keeps going while the program is killed.');
    process.kill(-app.child.pid, 'SIGKILL');
    page = await app.restart();
    const session = await invokeFromPage(page, 'get_session', { id });
    assert.equal(session.ok, true, JSON.stringify(session));
    assert.equal(session.value.status, 'recorded');
    assert.ok(session.value.duration_sec >= 9, JSON.stringify(session.value));
    assertNoPlainAudio(app);
  },
};
