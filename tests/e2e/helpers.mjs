// What the end-to-end cases share: calling the back end from the page, waiting for text and
// events, the sound rig, the onboarding driver and the small fixtures the cases make.
import assert from 'node:assert/strict';
import { chmodSync, closeSync, copyFileSync, symlinkSync, existsSync, openSync, readFileSync, readSync, readdirSync, rmSync, statSync, watch, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dataKey, fragmentedAudioSeconds, openSealedRecording } from './recording_file.mjs';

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
    { timeout: STATE_WAIT },
    name,
  );
  return handle.jsonValue();
}

// Sends a command from the page without waiting for its answer; the answer, when one comes,
// lands in window.__e2eAnswers under the returned id.
export function sendFromPage(page, name, args = {}) {
  return page.evaluate(
    (name, args) => {
      const bridge = window.__e2eChannel;
      const id = 800000 + Math.floor(Math.random() * 100000);
      window.__e2eAnswers ??= {};
      bridge.answered.connect((callId, ok, payload) => {
        if (callId === id) window.__e2eAnswers[id] = { ok, value: JSON.parse(payload) };
      });
      bridge.invoke(id, name, JSON.stringify(args));
      return id;
    },
    name,
    args,
  );
}

// The path a file command is given for a file the user picked: the open dialog is pre-answered
// with it and asked, so the shell grants it as it grants a real pick.
export async function pickedFilePath(app, path) {
  answerDialogs(app, path);
  const picked = await invokeFromPage(app.page, 'shell_open_file_dialog', {});
  assert.deepEqual(picked, { ok: true, value: path });
  return path;
}

// A 16-bit mono PCM WAV file of `seconds` of noise at `rate` Hz. Noise, so that any run of its
// bytes is found nowhere else by chance.
export function writeNoiseWav(path, seconds, rate) {
  const dataBytes = seconds * rate * 2;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(dataBytes, 40);
  const data = Buffer.alloc(dataBytes);
  let x = 12345;
  for (let i = 0; i < dataBytes; i += 4) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    data.writeUInt32LE(x, i);
  }
  writeFileSync(path, Buffer.concat([header, data]));
}

// Every regular file below `folder` (links are not followed).
export function filesBelow(folder) {
  const found = [];
  if (!existsSync(folder)) return found;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesBelow(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

export function headOf(path, length) {
  const fd = openSync(path, 'r');
  try {
    const buffer = Buffer.alloc(length);
    const n = readSync(fd, buffer, 0, length, 0);
    return buffer.subarray(0, n);
  } finally {
    closeSync(fd);
  }
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a case waits for a state of the interface or the back end. A wait ends as soon as the
// state is there, so the bound costs nothing on a fast machine; it is sized for a loaded 2-core
// machine, where the web view's first paint after a restart alone can take many seconds.
export const STATE_WAIT = 90000;

// Speech into the rig's microphone (the null sink `micfeed` of the private sound server that the
// test command starts); answers when it has been played. With `farEnd`, the client's side of a
// call instead: another voice played to the rig's loudspeakers by a program that is not the
// application, as a call program plays the far end, with the short latency call programs ask
// for, so that the far end's tap hears it as it plays.
export function speak(home, text, { farEnd = false } = {}) {
  const wav = join(home, `speech-${Date.now()}.wav`);
  const voice = farEnd ? ['-v', 'en+f3'] : [];
  assert.equal(spawnSync('espeak-ng', [...voice, '-w', wav, text]).status, 0, 'espeak-ng');
  const sink = farEnd ? ['--latency-msec=20', '-d', 'speakers'] : ['-d', 'micfeed'];
  const played = spawnSync('paplay', [...sink, wav], { env: process.env });
  assert.equal(played.status, 0, `paplay: ${played.stderr}`);
}

export function recordingsFolder(app) {
  return join(app.home, 'data', 'com.tessarine.notes', 'recordings');
}

// Every file of the recordings folder begins with the magic of an encrypted file: the sealed
// stream a recording is written as, or the whole-file form of imports and older versions.
export function assertNoPlainAudio(app) {
  for (const name of readdirSync(recordingsFolder(app))) {
    const head = readFileSync(join(recordingsFolder(app), name)).subarray(0, 8).toString('latin1');
    assert.ok(['TESS_AU2', 'TESS_AUD'].includes(head), `${name} is not encrypted (${JSON.stringify(head)})`);
  }
}

// The engines folder that the set-up fills, found as the build finds it.
export function enginesFolder() {
  if (process.env.TESSARINE_ENGINES_DIR) return process.env.TESSARINE_ENGINES_DIR;
  if (process.env.TESSARINE_CACHE_DIR) return join(process.env.TESSARINE_CACHE_DIR, 'engines');
  const cache = process.env.XDG_CACHE_HOME ?? join(process.env.HOME, '.cache');
  return join(cache, 'tessarine', 'engines');
}

// The smallest speech model, put where the application looks for its models, for the cases
// that transcribe and are not about the model's download.
export function installTinySpeechModel(app) {
  const models = join(app.home, 'data', 'com.tessarine.notes', 'models', 'whisper');
  mkdirSync(models, { recursive: true });
  copyFileSync(join(enginesFolder(), 'models', 'ggml-tiny.en.bin'), join(models, 'ggml-tiny.en.bin'));
}

// A therapy session read out one sentence at a time, about a minute with its pauses.
export const SESSION_SCRIPT = [
  'Thank you for coming in today, I know the drive across town was long.',
  'Last week you mentioned that the evenings at home have felt very heavy.',
  'Can you tell me what happened on Sunday when your sister visited?',
  'It sounds like the argument about money left you feeling unheard.',
  'You said you walked to the river and sat there for an hour.',
  'That was a helpful choice, and it shows you can calm your body.',
  'Let us talk about sleep, because you have been waking up at four.',
  'How would you feel about keeping a small journal next to the bed?',
  'Write down one worry and one thing that went well each night.',
  'Before we finish, I would like to practise the slow breathing once more.',
  'Breathe in for four counts, hold for two, and breathe out for six.',
];

// The second half of the spoken session, so that the live road hears about two minutes.
export const SESSION_SCRIPT_CONTINUED = [
  'You told me the garden used to be the place where you felt most at ease.',
  'Has anything changed since your brother moved back into the house?',
  'It makes sense that the noise in the evenings keeps you on edge.',
  'Let us think about what you would like to say to your doctor next week.',
  'Would it help to write the questions down before the appointment?',
  'You mentioned that music in the morning lifts your mood a little.',
  'Could you try ten minutes of it before work on three of the days?',
  'On the weekend, plan one small thing that you would enjoy doing.',
  'Notice how your shoulders feel when you are standing in the kitchen.',
  'We can come back to the argument with your sister next time.',
  'Thank you for the work you did today, I will see you next Tuesday.',
];

export function words(text) {
  return text.toLowerCase().replace(/[^a-z0-9\s'-]/g, ' ').replace(/['-]/g, '').split(/\s+/).filter(Boolean);
}

// Word-level edit distance over the number of spoken words.
export function wordErrorRate(spoken, heard) {
  const ref = words(spoken);
  const hyp = words(heard);
  let row = Array.from({ length: hyp.length + 1 }, (_, j) => j);
  for (let i = 1; i <= ref.length; i++) {
    const next = [i];
    for (let j = 1; j <= hyp.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (ref[i - 1] === hyp[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[hyp.length] / ref.length;
}

export async function startRecording(page, sessionSetting = 'in-person') {
  assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
  const patient = await invokeFromPage(page, 'create_patient', { name: 'Riley Example' });
  assert.equal(patient.ok, true, JSON.stringify(patient));
  const started = await invokeFromPage(page, 'cmd_start_recording', {
    patientId: patient.value.id,
    sessionType: 'individual',
    numSpeakers: 2,
    sessionSetting,
  });
  assert.equal(started.ok, true, JSON.stringify(started));
  return started.value.session_id;
}

// Saves a picture of the page when E2E_SCREENSHOTS names a folder (for looking at it by eye).
export async function snapshot(page, name) {
  const folder = process.env.E2E_SCREENSHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: `${folder}/${name}.png` });
}

// Pictures of the page at the two window sizes that matter: a roomy one and the smallest.
// `scrollTo` names an element to bring into view first.
// The two window sizes every screen is looked at and checked in.
export const WINDOW_SIZES = [
  [1280, 820],
  [900, 600],
];

export async function snapshotSizes(page, name, scrollTo) {
  if (!process.env.E2E_SCREENSHOTS) return;
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewport({ width, height });
    if (scrollTo) await page.evaluate((selector) => document.querySelector(selector)?.scrollIntoView({ block: 'start' }), scrollTo);
    await new Promise((r) => setTimeout(r, 300));
    await snapshot(page, `${name}-${width}x${height}`);
  }
  await page.setViewport({ width: 1280, height: 820 });
}

// While the activity pill shows, it keeps to its strip above the page and the panel, and every
// button near their top is still the one a click there reaches, at both window sizes. False
// when no pill shows.
export async function pillKeepsClear(page) {
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewport({ width, height });
    const found = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const pill = document.querySelector('.activity');
      if (!pill) return null;
      const row = document.querySelector('.app-layout__row').getBoundingClientRect();
      const covered = [...document.querySelectorAll('.app-layout__row button')]
        .filter((button) => {
          const box = button.getBoundingClientRect();
          if (box.width === 0 || box.top > row.top + 160 || box.bottom < row.top) return false;
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return hit !== null && pill.contains(hit);
        })
        .map((button) => button.textContent.trim());
      return { pillBottom: Math.round(pill.getBoundingClientRect().bottom), rowTop: Math.round(row.top), covered };
    });
    if (!found) return false;
    assert.ok(found.pillBottom <= found.rowTop && found.covered.length === 0, `${width}x${height}: ${JSON.stringify(found)}`);
  }
  await snapshotSizes(page, 'activity-pill');
  // Opened, the list lies over the page until Escape closes it (looked at in the screenshots).
  // (The note may be done by now and the pill gone with it: then there is nothing to open.)
  const expand = await page.$('.activity button[aria-label="Show all activity"]');
  if (process.env.E2E_SCREENSHOTS && expand) {
    await expand.click();
    await page.waitForSelector('.activity--expanded', { timeout: STATE_WAIT });
    await snapshotSizes(page, 'activity-pill-open');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.activity--expanded', { hidden: true, timeout: STATE_WAIT });
  }
  await page.setViewport({ width: 1280, height: 820 });
  return true;
}

// The shell's next file dialog (open or save, one path or a list of one) answers `path`, as if
// the user had picked it there: the shell grants it as it grants a real pick.
export async function answerNextFileDialog(app, _kind, path) {
  answerDialogs(app, ...[path].flat());
}

// Opens the new-patient form. Any navigation closes that form, and right after the agreement the
// layout may still be settling on its first route, so a click that a navigation undid is made again.
export async function openNewPatientForm(page) {
  for (let attempt = 1; ; attempt++) {
    await clickText(page, 'button', '+ New');
    try {
      await page.waitForSelector('#patient-name', { timeout: 20000 });
      return;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

// Clicks the first element of that tag whose text holds `text`.
export async function clickText(page, selector, text) {
  await page.waitForFunction(
    (selector, text) => [...document.querySelectorAll(selector)].some((e) => e.textContent.includes(text)),
    { timeout: STATE_WAIT },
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

// Clicks the enabled element the selector finds as clickText does, on the element itself: a
// mouse click at its coordinates misses when the layout moves between the scroll and the press,
// as when a section above it finishes loading.
export async function clickEnabled(page, selector) {
  await page.waitForSelector(`${selector}:not([disabled])`, { timeout: STATE_WAIT });
  await page.evaluate((selector) => document.querySelector(`${selector}:not([disabled])`).click(), selector);
}

export async function waitForText(page, text) {
  await page.waitForFunction((text) => document.body.innerText.includes(text), { timeout: STATE_WAIT }, text);
}

// The paths the next file dialogs return, in turn, as the user would pick them.
export function answerDialogs(app, ...paths) {
  writeFileSync(join(app.home, 'dialog-answers'), paths.map((p) => `${p}\n`).join(''));
}

// Presses buttons by their text and picks the set-up's choice cards, as a newcomer does, and
// takes each step's pictures under `prefix`.
export function onboardingDriver(page, prefix) {
  const press = async (text) => {
    await page.waitForFunction(
      (text) => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === text && !b.disabled),
      { timeout: STATE_WAIT },
      text,
    );
    await page.evaluate((text) => {
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text && !b.disabled).click();
    }, text);
  };
  const choose = async (label) => {
    await page.waitForFunction((label) => [...document.querySelectorAll('.device-setup-choice')].some((c) => c.textContent.includes(label)), { timeout: STATE_WAIT }, label);
    await page.evaluate((label) => {
      [...document.querySelectorAll('.device-setup-choice')].find((c) => c.textContent.includes(label)).click();
    }, label);
  };
  return { press, choose, shot: (name, scrollTo) => snapshotSizes(page, `${prefix}-${name}`, scrollTo) };
}

// From the agreement of an empty home to the on-device set-up with its downloads started: the
// small speech model, the standard notes model and speaker separation chosen.
export async function onboardToDownloads(page, { press, choose, shot }) {
  await waitForText(page, 'End User License Agreement');
  await shot('1-agreement');
  await page.click('input[type=checkbox]');
  await assertClickable(page, ['Accept & continue']);
  await press('Accept & continue');
  await waitForText(page, 'Welcome to Tessarine');
  await shot('2-welcome');
  await press("Let's get started");
  await page.waitForSelector('#about-name');
  await page.type('#about-name', 'Dr. Ana Ruiz');
  await page.type('#about-practice', 'Harbor Counseling');
  await shot('3-about');
  await press('Continue');

  await waitForText(page, 'A few quick choices');
  await shot('4-setup-overview');
  await press("Let's go");
  await choose('Faster, smaller');
  await shot('5-setup-transcription');
  await press('Continue');
  await waitForText(page, 'Note generation');
  await page.waitForSelector('.device-setup-choice');
  await choose('Standard');
  await shot('6-setup-notes');
  await press('Continue');
  await choose('Add speaker separation');
  await shot('7-setup-speakers');
  await press('Start download');
  await waitForText(page, 'Setting up your device');
  await shot('8-setup-downloading');
}

// From the set-up's Continue through the privacy step to the patient list, the app lock left off.
export async function onboardFromPrivacy(app, { press, shot }) {
  const { page } = app;
  await waitForText(page, 'Privacy & permissions');
  await shot('10-privacy');
  const lockAvailable = (await invokeFromPage(page, 'cmd_check_auth_availability')).value;
  if (lockAvailable) {
    // The first verification is asked for; cancelled, it leaves the lock off and offers a way on.
    answerDialogs(app, '');
    await press('Continue');
    await page.waitForSelector('.error-box', { timeout: STATE_WAIT });
    await shot('10b-privacy-verification-cancelled', '.error-box');
    await assertClickable(page, ['Continue without the app lock']);
    await clickText(page, 'button', 'Continue without the app lock');
  } else {
    await waitForText(page, "App lock isn't available on this computer");
    await press('Continue');
  }
  await waitForText(page, "You're all set");
  await shot('11-done');
  await press('Go to Tessarine');
  await waitForText(page, 'Select a client or create a new one');
  await waitForText(page, 'Harbor Counseling');
  await waitForText(page, '+ New');
  await shot('12-patient-list');
  // The first-run help bubble waits for "Got it" beside the corner's buttons, inside the foot
  // strip the page leaves free for them, so it hides nothing the page can't scroll clear of.
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewport({ width, height });
    await page.waitForSelector('.support-chat__tooltip', { timeout: STATE_WAIT });
    const fit = await page.evaluate(() => {
      const bubble = document.querySelector('.support-chat__tooltip').getBoundingClientRect();
      const main = document.querySelector('.app-layout__main');
      const box = main.getBoundingClientRect();
      const strip = box.bottom - parseFloat(getComputedStyle(main).paddingBottom);
      return { inStrip: bubble.top >= strip - 0.5, inWindow: bubble.left >= box.left && bubble.right <= innerWidth };
    });
    assert.deepEqual(fit, { inStrip: true, inWindow: true }, `${width}x${height}`);
    await snapshot(page, `help-bubble-${width}x${height}`);
  }
  await page.setViewport({ width: 1280, height: 820 });
  const status = await invokeFromPage(page, 'cmd_get_onboarding_status');
  assert.equal(status.value.completed, true);
  // No verification succeeded, so no lock was stored on.
  assert.equal((await invokeFromPage(page, 'cmd_get_app_lock_enabled')).value, false);
}

// Onboarding and the agreement done through their commands, records made by `setup`, then the
// main window shown with them.
export async function openMainWindow(page, setup = async () => undefined) {
  assert.equal((await invokeFromPage(page, 'cmd_complete_onboarding')).ok, true);
  assert.equal((await invokeFromPage(page, 'cmd_accept_eula')).ok, true);
  const made = await setup();
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: STATE_WAIT });
  await waitForText(page, '+ New');
  return made;
}

export async function createPatient(page, fields) {
  const created = await invokeFromPage(page, 'create_patient', { dob: null, notes: null, pronouns: null, ...fields });
  assert.equal(created.ok, true, JSON.stringify(created));
  return created.value;
}

export async function typedSession(page, patientId, text) {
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

// A new patient with one typed session whose transcript is these turns; answers the session.
export async function sessionWithTurns(page, name, turns) {
  const patient = await createPatient(page, { name });
  const typed = await typedSession(page, patient.id, 'placeholder');
  const stored = await invokeFromPage(page, 'cmd_update_session_transcript_turns', { sessionId: typed.id, turns });
  assert.equal(stored.ok, true, JSON.stringify(stored));
  return stored.value;
}

// Opens a patient's page from the sidebar (the list reloads on every navigation).
export async function openPatient(page, name) {
  await clickText(page, 'a', name);
  await page.waitForFunction((name) => document.querySelector('h1')?.textContent === name, { timeout: STATE_WAIT }, name);
}

export async function clickIn(page, sectionHeading, buttonText) {
  await page.waitForFunction(
    (heading, text) =>
      [...document.querySelectorAll('section')].some(
        (s) => s.querySelector('h2')?.textContent.startsWith(heading) && [...s.querySelectorAll('button')].some((b) => b.textContent === text),
      ),
    { timeout: STATE_WAIT },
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

export async function typeInto(page, selector, text) {
  await page.waitForSelector(selector, { timeout: STATE_WAIT });
  await page.click(selector);
  await page.type(selector, text);
}

export function sidebarHas(page, name) {
  return page.evaluate((name) => [...document.querySelectorAll('aside a, nav a, a')].some((a) => a.textContent.includes(name)), name);
}

// Session panel: plays speech into the rig's microphone without blocking, so the page can be
// watched while it plays; answers when the speech has been played.
export function speakAsync(home, text) {
  const wav = join(home, `speech-${Date.now()}-${Math.random().toString(36).slice(2)}.wav`);
  assert.equal(spawnSync('espeak-ng', ['-w', wav, text]).status, 0, 'espeak-ng');
  return new Promise((resolve, reject) => {
    const player = spawn('paplay', ['-d', 'micfeed', wav], { env: process.env, stdio: 'ignore' });
    player.on('error', reject);
    player.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited with ${code}`))));
  });
}

// Sets a form field the way typing does, so the interface's change handlers see it.
export async function setField(page, selector, value) {
  await page.waitForSelector(selector, { timeout: STATE_WAIT });
  await page.evaluate(
    (selector, value) => {
      const field = document.querySelector(selector);
      const prototype = Object.getPrototypeOf(field);
      Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, value);
      field.dispatchEvent(new Event(field.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    },
    selector,
    value,
  );
}

export function panelLifecycle(page, lifecycle) {
  return page.waitForFunction(
    (lifecycle) => document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle === lifecycle,
    { timeout: STATE_WAIT },
    lifecycle,
  );
}

export function panelElapsed(page) {
  return page.evaluate(() => document.querySelector('.recording-view__elapsed')?.textContent);
}

// Installs the model server and the notes model of the tier in effect through the application's
// own installation, from the set-up's local download source, so a generation starts at once.
export async function installNotesEngine(page) {
  const installed = await invokeFromPage(page, 'cmd_download_llama_model', {});
  assert.deepEqual(installed, { ok: true, value: null });
}

// The note view's section texts by label, as shown.
export function noteSections(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.note-sections section.note-section[aria-label]')].map((s) => [
        s.getAttribute('aria-label'),
        (s.querySelector('textarea')?.value ?? s.querySelector('.note-section__text')?.textContent ?? '').trim(),
      ]),
    ),
  );
}


// Clicks the first element of that tag whose whole text (trimmed) matches `pattern`.
export async function clickMatching(page, selector, pattern) {
  const source = pattern.source;
  await page.waitForFunction(
    (selector, source) => [...document.querySelectorAll(selector)].some((e) => new RegExp(source).test(e.textContent.trim())),
    { timeout: STATE_WAIT },
    selector,
    source,
  );
  await page.evaluate(
    (selector, source) => [...document.querySelectorAll(selector)].find((e) => new RegExp(source).test(e.textContent.trim())).click(),
    selector,
    source,
  );
}

// Opens Settings from the sidebar; true when its tabs are what a click there reaches.
export async function settingsReached(page) {
  await clickText(page, 'a', 'Settings');
  await page.waitForSelector('.settings-nav', { timeout: STATE_WAIT });
  return page.evaluate(() => {
    const nav = document.querySelector('.settings-nav').getBoundingClientRect();
    const hit = document.elementFromPoint(nav.left + 10, nav.top + 10);
    return document.querySelector('.settings-nav').contains(hit);
  });
}

// Puts the session panel out of the way (hidden while a job runs, closed after), if it shows.
export async function putPanelAway(page) {
  const button = await page.$('.recording-panel button[aria-label="Hide panel"], .recording-panel button[aria-label="Close panel"]');
  if (!button) return;
  await button.click();
  await page.waitForFunction(() => !document.querySelector('.recording-panel'), { timeout: STATE_WAIT });
}

// Each of these buttons (found by the start of its text) is what a click at its centre reaches,
// at both window sizes: nothing floating (the help bubble, the corner's buttons) lies over it.
export async function assertClickable(page, texts) {
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewport({ width, height });
    const covered = await page.evaluate(async (texts) => {
      const found = [];
      for (const text of texts) {
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(text));
        if (!button) {
          found.push(`${text}: missing`);
          continue;
        }
        button.scrollIntoView({ block: 'nearest' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = button.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        if (!hit || !button.contains(hit)) found.push(`${text}: covered by ${hit?.className || hit?.tagName}`);
      }
      return found;
    }, texts);
    assert.deepEqual(covered, [], `${width}x${height}`);
  }
  await page.setViewport({ width: 1280, height: 820 });
}

// The exports of a session's note from its card on the patient page: the PDF (past the notice of
// missing header fields when there is one) and the text file; answers whether that notice came
// and the text written.
export async function exportNoteFiles(app, sessionId, pdfFile, textFile, shotName) {
  const { page } = app;
  const openExports = async () => {
    if (await page.$(`li[data-session-id="${sessionId}"] .note-export-actions`)) return;
    await page.click(`li[data-session-id="${sessionId}"] button[aria-label="Manage session data"]`);
    await page.waitForSelector(`li[data-session-id="${sessionId}"] .note-export-actions`, { timeout: STATE_WAIT });
  };
  await openExports();
  await answerNextFileDialog(app, 'save', pdfFile);
  await clickText(page, '.note-export-actions button', 'Export PDF');
  await page.waitForFunction(
    () => document.body.innerText.includes('Some information is missing from this note') || document.body.innerText.includes('PDF saved.'),
    { timeout: STATE_WAIT },
  );
  const askedMissing = await page.evaluate(() => document.body.innerText.includes('Some information is missing from this note'));
  if (askedMissing) {
    if (shotName) await snapshotSizes(page, shotName);
    await answerNextFileDialog(app, 'save', pdfFile);
    await clickText(page, '[role=dialog] button', 'Skip and export');
  }
  await waitForText(page, 'PDF saved.');
  assert.ok(existsSync(pdfFile), 'the PDF was not written');
  assert.equal(statSync(pdfFile).mode & 0o777, 0o600);
  await page.waitForFunction(() => !document.getElementById('print-note'), { timeout: STATE_WAIT });

  await openExports();
  await clickText(page, '.note-export-actions button', 'Export Text');
  await waitForText(page, 'Export note as text');
  await answerNextFileDialog(app, 'save', textFile);
  await clickText(page, '[role=dialog] button', 'Export text');
  await waitForText(page, 'Note saved as text.');
  assert.equal(statSync(textFile).mode & 0o777, 0o600);
  return { askedMissing, text: readFileSync(textFile, 'utf8') };
}

// The live lines shown before a quit or a crash are on the session that the next start finds:
// as they were while it is still "recorded", or most of their words once the start has run the
// transcription again on the kept audio and replaced them with its own reading.
export function assertLiveTextKept(where, session, seen) {
  if (session.status === 'recorded') {
    for (const text of seen) assert.ok(session.transcript?.includes(text), `${where}: lost "${text}" from ${JSON.stringify(session.transcript)}`);
  } else {
    const heard = new Set(words(session.transcript ?? ''));
    const shown = seen.flatMap(words);
    const kept = shown.filter((w) => heard.has(w)).length;
    assert.ok(kept >= 0.7 * shown.length, `${where}: ${JSON.stringify(seen)} shown, ${JSON.stringify(session.transcript)} stored`);
  }
}

// A sine tone of `seconds` at a talking level, as a WAV file in the case's home.
export function toneWav(home, seconds) {
  const wav = join(home, `tone-${seconds}s.wav`);
  const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '440', 'vol', '0.5']);
  assert.equal(made.status, 0, `sox: ${made.stderr}`);
  return wav;
}

export function playInto(sink, wav) {
  return new Promise((resolve, reject) => {
    const player = spawn('paplay', ['-d', sink, wav], { env: process.env, stdio: 'ignore' });
    player.on('error', reject);
    player.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited with ${code}`))));
  });
}

// Texts the terminology "patient" must have replaced on the screen shown. A few fixed texts say
// "client" always (the patient page's "Client settings", the export header's field texts, the
// notes settings' lines about exported notes and quotes), so the check names the ones that follow.
export const CLIENT_WORDINGS = ['New client', 'Create client', 'Client since', 'Default modalities for new clients'];
export function clientWordingsShown(page) {
  return page.evaluate(
    (wordings) => wordings.filter((w) => document.body.innerText.toLowerCase().includes(w.toLowerCase())),
    CLIENT_WORDINGS,
  );
}

// A stored note written through the note editor's own save command.
export async function saveNote(page, sessionId, noteFormat, sections) {
  const saved = await invokeFromPage(page, 'cmd_save_notes', {
    sessionId,
    subjective: '',
    objective: '',
    assessment: '',
    plan: '',
    recap: '',
    ...sections,
    noteFormat,
    changedFields: [],
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return saved.value;
}
