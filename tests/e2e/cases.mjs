// End-to-end cases: each gets the running application ({ page, home }) and throws on failure. A
// case marked { sharesApp: true } gets one that the other such cases use too (see run.mjs).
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
function sendFromPage(page, name, args = {}) {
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
async function pickedFilePath(app, path) {
  answerDialogs(app, path);
  const picked = await invokeFromPage(app.page, 'shell_open_file_dialog', {});
  assert.deepEqual(picked, { ok: true, value: path });
  return path;
}

// A 16-bit mono PCM WAV file of `seconds` of noise at `rate` Hz. Noise, so that any run of its
// bytes is found nowhere else by chance.
function writeNoiseWav(path, seconds, rate) {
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
function filesBelow(folder) {
  const found = [];
  if (!existsSync(folder)) return found;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesBelow(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

function headOf(path, length) {
  const fd = openSync(path, 'r');
  try {
    const buffer = Buffer.alloc(length);
    const n = readSync(fd, buffer, 0, length, 0);
    return buffer.subarray(0, n);
  } finally {
    closeSync(fd);
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a case waits for a state of the interface or the back end. A wait ends as soon as the
// state is there, so the bound costs nothing on a fast machine; it is sized for a loaded 2-core
// machine, where the web view's first paint after a restart alone can take many seconds.
export const STATE_WAIT = 90000;

// Speech into the rig's microphone (the null sink `micfeed` of the private sound server that the
// test command starts); answers when it has been played. With `farEnd`, the client's side of a
// call instead: another voice played to the rig's loudspeakers by a program that is not the
// application, as a call program plays the far end, with the short latency call programs ask
// for, so that the far end's tap hears it as it plays.
function speak(home, text, { farEnd = false } = {}) {
  const wav = join(home, `speech-${Date.now()}.wav`);
  const voice = farEnd ? ['-v', 'en+f3'] : [];
  assert.equal(spawnSync('espeak-ng', [...voice, '-w', wav, text]).status, 0, 'espeak-ng');
  const sink = farEnd ? ['--latency-msec=20', '-d', 'speakers'] : ['-d', 'micfeed'];
  const played = spawnSync('paplay', [...sink, wav], { env: process.env });
  assert.equal(played.status, 0, `paplay: ${played.stderr}`);
}

function recordingsFolder(app) {
  return join(app.home, 'data', 'com.tessarine.notes', 'recordings');
}

// Every file of the recordings folder begins with the magic of an encrypted file: the sealed
// stream a recording is written as, or the whole-file form of imports and older versions.
function assertNoPlainAudio(app) {
  for (const name of readdirSync(recordingsFolder(app))) {
    const head = readFileSync(join(recordingsFolder(app), name)).subarray(0, 8).toString('latin1');
    assert.ok(['TESS_AU2', 'TESS_AUD'].includes(head), `${name} is not encrypted (${JSON.stringify(head)})`);
  }
}

// The engines folder that the set-up fills, found as the build finds it.
function enginesFolder() {
  if (process.env.TESSARINE_ENGINES_DIR) return process.env.TESSARINE_ENGINES_DIR;
  if (process.env.TESSARINE_CACHE_DIR) return join(process.env.TESSARINE_CACHE_DIR, 'engines');
  const cache = process.env.XDG_CACHE_HOME ?? join(process.env.HOME, '.cache');
  return join(cache, 'tessarine', 'engines');
}

// The smallest speech model, put where the application looks for its models, for the cases
// that transcribe and are not about the model's download.
function installTinySpeechModel(app) {
  const models = join(app.home, 'data', 'com.tessarine.notes', 'models', 'whisper');
  mkdirSync(models, { recursive: true });
  copyFileSync(join(enginesFolder(), 'models', 'ggml-tiny.en.bin'), join(models, 'ggml-tiny.en.bin'));
}

// A therapy session read out one sentence at a time, about a minute with its pauses.
const SESSION_SCRIPT = [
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
const SESSION_SCRIPT_CONTINUED = [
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

function words(text) {
  return text.toLowerCase().replace(/[^a-z0-9\s'-]/g, ' ').replace(/['-]/g, '').split(/\s+/).filter(Boolean);
}

// Word-level edit distance over the number of spoken words.
function wordErrorRate(spoken, heard) {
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

async function startRecording(page, sessionSetting = 'in-person') {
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
async function pillKeepsClear(page) {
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
async function openNewPatientForm(page) {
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
async function clickText(page, selector, text) {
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
async function clickEnabled(page, selector) {
  await page.waitForSelector(`${selector}:not([disabled])`, { timeout: STATE_WAIT });
  await page.evaluate((selector) => document.querySelector(`${selector}:not([disabled])`).click(), selector);
}

async function waitForText(page, text) {
  await page.waitForFunction((text) => document.body.innerText.includes(text), { timeout: STATE_WAIT }, text);
}

// The paths the next file dialogs return, in turn, as the user would pick them.
export function answerDialogs(app, ...paths) {
  writeFileSync(join(app.home, 'dialog-answers'), paths.map((p) => `${p}\n`).join(''));
}

// Presses buttons by their text and picks the set-up's choice cards, as a newcomer does, and
// takes each step's pictures under `prefix`.
function onboardingDriver(page, prefix) {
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
    await page.waitForFunction((label) => [...document.querySelectorAll('.setup-choice')].some((c) => c.textContent.includes(label)), { timeout: STATE_WAIT }, label);
    await page.evaluate((label) => {
      [...document.querySelectorAll('.setup-choice')].find((c) => c.textContent.includes(label)).click();
    }, label);
  };
  return { press, choose, shot: (name, scrollTo) => snapshotSizes(page, `${prefix}-${name}`, scrollTo) };
}

// From the agreement of an empty home to the on-device set-up with its downloads started: the
// small speech model, the standard notes model and speaker separation chosen.
async function onboardToDownloads(page, { press, choose, shot }) {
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
  await page.waitForSelector('.setup-choice');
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
async function onboardFromPrivacy(app, { press, shot }) {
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
async function openMainWindow(page, setup = async () => undefined) {
  assert.equal((await invokeFromPage(page, 'cmd_complete_onboarding')).ok, true);
  assert.equal((await invokeFromPage(page, 'cmd_accept_eula')).ok, true);
  const made = await setup();
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: STATE_WAIT });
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

// A new patient with one typed session whose transcript is these turns; answers the session.
async function sessionWithTurns(page, name, turns) {
  const patient = await createPatient(page, { name });
  const typed = await typedSession(page, patient.id, 'placeholder');
  const stored = await invokeFromPage(page, 'cmd_update_session_transcript_turns', { sessionId: typed.id, turns });
  assert.equal(stored.ok, true, JSON.stringify(stored));
  return stored.value;
}

// Opens a patient's page from the sidebar (the list reloads on every navigation).
async function openPatient(page, name) {
  await clickText(page, 'a', name);
  await page.waitForFunction((name) => document.querySelector('h1')?.textContent === name, { timeout: STATE_WAIT }, name);
}

async function clickIn(page, sectionHeading, buttonText) {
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

async function typeInto(page, selector, text) {
  await page.waitForSelector(selector, { timeout: STATE_WAIT });
  await page.click(selector);
  await page.type(selector, text);
}

function sidebarHas(page, name) {
  return page.evaluate((name) => [...document.querySelectorAll('aside a, nav a, a')].some((a) => a.textContent.includes(name)), name);
}

// Session panel: plays speech into the rig's microphone without blocking, so the page can be
// watched while it plays; answers when the speech has been played.
function speakAsync(home, text) {
  const wav = join(home, `speech-${Date.now()}-${Math.random().toString(36).slice(2)}.wav`);
  assert.equal(spawnSync('espeak-ng', ['-w', wav, text]).status, 0, 'espeak-ng');
  return new Promise((resolve, reject) => {
    const player = spawn('paplay', ['-d', 'micfeed', wav], { env: process.env, stdio: 'ignore' });
    player.on('error', reject);
    player.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited with ${code}`))));
  });
}

// Sets a form field the way typing does, so the interface's change handlers see it.
async function setField(page, selector, value) {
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

function panelLifecycle(page, lifecycle) {
  return page.waitForFunction(
    (lifecycle) => document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle === lifecycle,
    { timeout: STATE_WAIT },
    lifecycle,
  );
}

function panelElapsed(page) {
  return page.evaluate(() => document.querySelector('.recording-view__elapsed')?.textContent);
}

// Installs the model server and the notes model of the tier in effect through the application's
// own installation, from the set-up's local download source, so a generation starts at once.
async function installNotesEngine(page) {
  const installed = await invokeFromPage(page, 'cmd_download_llama_model', {});
  assert.deepEqual(installed, { ok: true, value: null });
}

// The note view's section texts by label, as shown.
function noteSections(page) {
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
async function clickMatching(page, selector, pattern) {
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
async function settingsReached(page) {
  await clickText(page, 'a', 'Settings');
  await page.waitForSelector('.settings-nav', { timeout: STATE_WAIT });
  return page.evaluate(() => {
    const nav = document.querySelector('.settings-nav').getBoundingClientRect();
    const hit = document.elementFromPoint(nav.left + 10, nav.top + 10);
    return document.querySelector('.settings-nav').contains(hit);
  });
}

// Puts the session panel out of the way (hidden while a job runs, closed after), if it shows.
async function putPanelAway(page) {
  const button = await page.$('.recording-panel button[aria-label="Hide panel"], .recording-panel button[aria-label="Close panel"]');
  if (!button) return;
  await button.click();
  await page.waitForFunction(() => !document.querySelector('.recording-panel'), { timeout: STATE_WAIT });
}

// Each of these buttons (found by the start of its text) is what a click at its centre reaches,
// at both window sizes: nothing floating (the help bubble, the corner's buttons) lies over it.
async function assertClickable(page, texts) {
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
async function exportNoteFiles(app, sessionId, pdfFile, textFile, shotName) {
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
function assertLiveTextKept(where, session, seen) {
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
function toneWav(home, seconds) {
  const wav = join(home, `tone-${seconds}s.wav`);
  const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '440', 'vol', '0.5']);
  assert.equal(made.status, 0, `sox: ${made.stderr}`);
  return wav;
}

function playInto(sink, wav) {
  return new Promise((resolve, reject) => {
    const player = spawn('paplay', ['-d', sink, wav], { env: process.env, stdio: 'ignore' });
    player.on('error', reject);
    player.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited with ${code}`))));
  });
}

// The texts the terminology "patient" must have replaced on the screen shown.
const CLIENT_WORDINGS = ['Client settings', 'Client name', "the client's diagnoses", 'Each client can override', 'Client:'];
function clientWordingsShown(page) {
  return page.evaluate(
    (wordings) => wordings.filter((w) => document.body.innerText.toLowerCase().includes(w.toLowerCase())),
    CLIENT_WORDINGS,
  );
}

// A stored note written through the note editor's own save command.
async function saveNote(page, sessionId, noteFormat, sections) {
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

export const tests = {
  async 'an export writes only to a path the save dialog handed out, once'(app) {
    const { page, home } = app;
    const patient = await invokeFromPage(page, 'create_patient', { name: 'Riley Example' });
    assert.equal(patient.ok, true, JSON.stringify(patient));
    const exportTo = (filePath) =>
      invokeFromPage(page, 'cmd_export_sessions_csv', {
        patientId: patient.value.id,
        filePath,
        patientName: 'Riley Example',
      });
    const notFromDialog = "This file was not chosen in Tessarine's file dialog; choose it again.";
    const out = join(home, 'riley.csv');
    assert.deepEqual(await exportTo(out), { ok: false, value: notFromDialog });
    assert.equal(existsSync(out), false);

    answerDialogs(app, out);
    const picked = await invokeFromPage(page, 'shell_save_file_dialog', { title: 'Export' });
    assert.deepEqual(picked, { ok: true, value: out });
    assert.deepEqual(await exportTo(out), { ok: true, value: null });
    assert.ok(readFileSync(out, 'utf8').startsWith('Patient,Date,Session Start,'));
    assert.equal(statSync(out).mode & 0o777, 0o600);
    assert.deepEqual(await exportTo(out), { ok: false, value: notFromDialog });

    // A wrong pick in the dialog (the app's own database) is refused and the data stays readable.
    const database = join(home, 'data', 'com.tessarine.notes', 'tessarine.db');
    const before = readFileSync(database);
    answerDialogs(app, database);
    await invokeFromPage(page, 'shell_save_file_dialog', {});
    assert.deepEqual(await exportTo(database), {
      ok: false,
      value:
        "Failed to write CSV: the destination lies inside Tessarine's own data, configuration or log folder",
    });
    assert.ok(readFileSync(database).equals(before));
    const listed = await invokeFromPage(page, 'list_patients', { includeArchived: false });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.equal(listed.value.length, 1);

    // A cancelled dialog answers null and grants nothing.
    answerDialogs(app, '');
    assert.deepEqual(await invokeFromPage(page, 'shell_save_file_dialog', {}), { ok: true, value: null });
  },

  'a command invoked from the page is answered by the back end': Object.assign(async ({ page }) => {
    const answer = await invokeFromPage(page, 'cmd_get_app_version');
    assert.deepEqual(answer, { ok: true, value: '1.4.0' });
    await snapshot(page, 'start');
  }, { sharesApp: true }),

  'an unknown command is refused with its name': Object.assign(async ({ page }) => {
    const answer = await invokeFromPage(page, 'cmd_no_such_thing');
    assert.deepEqual(answer, { ok: false, value: 'Command cmd_no_such_thing not found' });
  }, { sharesApp: true }),

  async 'a command that changes state sends its event to the page'({ page }) {
    await recordEvents(page, 'app-lock-changed');
    const answer = await invokeFromPage(page, 'cmd_set_app_lock_enabled', { enabled: true });
    assert.deepEqual(answer, { ok: true, value: null });
    const event = await waitForEvent(page, 'app-lock-changed');
    assert.equal(event.payload, true);
    const stored = await invokeFromPage(page, 'cmd_get_app_lock_enabled');
    assert.deepEqual(stored, { ok: true, value: true });
  },

  async 'a first run from an empty home leads through every onboarding step and installs the models'(app) {
    const { page } = app;
    for (const name of ['whisper-download-progress', 'llama-setup-progress']) await recordEvents(page, name);
    const newcomer = onboardingDriver(page, 'onboarding');
    await onboardToDownloads(page, newcomer);
    await page.waitForFunction(() => document.body.innerText.includes('Your device is ready') || document.querySelector('.setup-row--error'), {
      timeout: 300000,
    });
    const failed = await page.evaluate(() => document.querySelector('.setup-row--error')?.textContent ?? null);
    assert.equal(failed, null);
    await newcomer.shot('9-setup-ready');
    const progress = await page.evaluate(() => window.__e2eEvents.map((e) => e.name));
    assert.ok(progress.includes('whisper-download-progress'), 'the speech download reported its progress');
    assert.ok(progress.includes('llama-setup-progress'), 'the notes download reported its progress');
    const models = await invokeFromPage(page, 'cmd_list_whisper_models');
    const small = models.value.find((m) => m.path.endsWith('ggml-small.bin'));
    assert.ok(small, JSON.stringify(models.value));
    assert.equal(small.active, true);
    assert.equal((await invokeFromPage(page, 'cmd_sherpa_models_status')).value.ready, true);
    assert.equal((await invokeFromPage(page, 'cmd_get_onboarding_status')).value.has_llama_model, true);
    const onboardingSaid = await page.evaluate(() =>
      [...document.querySelectorAll('.setup-row')].find((row) => row.querySelector('.setup-row__title')?.textContent === 'Speaker separation')?.innerText,
    );
    await newcomer.press('Continue');
    await onboardFromPrivacy(app, newcomer);
    // Settings says of speaker separation what the set-up said: installed and ready.
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Recording');
    await page.waitForFunction(
      () => [...document.querySelectorAll('.settings-row, .switch-row, [class*=row]')].some((r) => r.textContent.includes('Speaker-separation model') && !r.textContent.includes('Checking…')),
      { timeout: STATE_WAIT },
    );
    const settingsSay = await page.evaluate(() => {
      const heading = [...document.querySelectorAll('.settings-content h2')].find((h) => /speaker separation/i.test(h.textContent));
      heading?.scrollIntoView({ block: 'start' });
      return heading?.closest('section')?.innerText ?? '';
    });
    assert.ok(/Ready|Installed/.test(onboardingSaid ?? ''), `the set-up said: ${onboardingSaid}`);
    assert.ok(settingsSay.includes('Installed and active for new sessions.') && !settingsSay.includes('Not available'), `Settings say: ${settingsSay}`);
    await newcomer.shot('13-settings-speaker-separation');
  },

  async 'a first run whose downloads all fail offers Skip for now on each part and reaches a usable patient list'(app) {
    const { page } = app;
    // A file stands where the models' folders go, so every part of the set-up fails to store
    // what it fetched, as on a disk that is full or will not take the folder.
    const data = join(app.home, 'data', 'com.tessarine.notes');
    for (const name of ['models', 'speaker-models']) {
      rmSync(join(data, name), { recursive: true, force: true });
      writeFileSync(join(data, name), '');
    }
    const newcomer = onboardingDriver(page, 'onboarding-skip');
    await onboardToDownloads(page, newcomer);
    const rowState = (title) =>
      page.evaluate(
        (title) =>
          [...document.querySelectorAll('.setup-row')]
            .filter((row) => row.querySelector('.setup-row__title')?.textContent === title)
            .map((row) => ({ state: row.dataset.state, text: row.innerText }))[0] ?? null,
        title,
      );
    const parts = ['Transcription', 'Note generation', 'Speaker separation'];
    for (const [i, title] of parts.entries()) {
      // The chain stops at the failed part: it offers Retry and Skip, and Continue stays off.
      await page.waitForFunction(
        (title) =>
          [...document.querySelectorAll('.setup-row--error')].some(
            (row) => row.querySelector('.setup-row__title')?.textContent === title,
          ),
        { timeout: 300000 },
        title,
      );
      const row = await rowState(title);
      assert.ok(row.text.includes('Retry') && row.text.includes('Skip for now'), row.text);
      assert.ok(!row.text.includes(app.home), `the failure shows a path: ${row.text}`);
      assert.ok(row.text.includes('Tessarine could not create a folder it needs in its data folder'), row.text);
      const continueOff = await page.evaluate(
        () => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Continue')?.disabled,
      );
      assert.equal(continueOff, true);
      await newcomer.shot(`9-failed-${i + 1}`);
      await page.evaluate((title) => {
        const row = [...document.querySelectorAll('.setup-row--error')].find(
          (r) => r.querySelector('.setup-row__title')?.textContent === title,
        );
        [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Skip for now').click();
      }, title);
    }
    for (const title of parts) assert.equal((await rowState(title))?.state, 'skipped', title);
    await newcomer.shot('9-all-skipped');
    await newcomer.press('Continue');
    await onboardFromPrivacy(app, newcomer);

    // The list is usable without any model: a patient is made from it and listed.
    await openNewPatientForm(page);
    await page.type('#patient-name', 'Jordan Example');
    await newcomer.shot('13-new-patient');
    await clickText(page, 'button', 'Create client');
    await page.waitForFunction(
      () => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Jordan Example')),
      { timeout: STATE_WAIT },
    );
    await newcomer.shot('14-patient-created');
    const listed = await invokeFromPage(page, 'list_patients', { includeArchived: false });
    assert.deepEqual(listed.value.map((p) => p.name), ['Jordan Example']);
  },

  async 'the agreement leads to the patient list, and a new patient survives a restart'(app) {
    let { page } = app;
    // Onboarding is marked done through its command; a case of its own walks its steps.
    assert.equal((await invokeFromPage(page, 'cmd_complete_onboarding')).ok, true);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: STATE_WAIT });
    await waitForText(page, 'End User License Agreement');
    await snapshot(page, 'agreement');
    await page.waitForSelector('input[type=checkbox]');
    await page.click('input[type=checkbox]');
    await clickText(page, 'button', 'Accept & continue');
    const status = await invokeFromPage(page, 'cmd_get_eula_status');
    assert.equal(status.value.needs_acceptance, false);

    await openNewPatientForm(page);
    await page.type('#patient-name', 'Jordan Example');
    await clickText(page, 'button', 'Create client');
    await page.waitForFunction(
      () => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Jordan Example')),
      { timeout: STATE_WAIT },
    );
    await snapshot(page, 'patient-list');
    const listed = await invokeFromPage(page, 'list_patients', { includeArchived: false });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.deepEqual(listed.value.map((p) => p.name), ['Jordan Example']);

    page = await app.restart();
    await page.waitForFunction(
      () => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Jordan Example')),
      { timeout: STATE_WAIT },
    );
  },

  'a script from another origin is blocked by the content policy': Object.assign(async ({ page }) => {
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
  }, { sharesApp: true }),

  async 'the encrypted database and its key are on disk and a setting survives a restart'(app) {
    let { page } = app;
    const set = await invokeFromPage(page, 'cmd_set_config', { key: 'practice_name', value: 'kept' });
    assert.equal(set.ok, true, JSON.stringify(set));
    const dataDir = join(app.home, 'data', 'com.tessarine.notes');
    assert.ok(existsSync(join(dataDir, '.dbkey')));
    const head = readFileSync(join(dataDir, 'tessarine.db')).subarray(0, 16).toString('latin1');
    assert.notEqual(head, 'SQLite format 3\0');
    page = await app.restart();
    const read = await invokeFromPage(page, 'cmd_get_config', { key: 'practice_name' });
    assert.deepEqual(read, { ok: true, value: 'kept' });
  },

  async 'a recording import killed at any moment leaves no plain audio and no partial session'(app) {
    const sourceFolder = join(app.home, 'source');
    mkdirSync(sourceFolder, { recursive: true });
    const source = join(sourceFolder, 'Long session.wav');
    const seconds = 20 * 60;
    writeNoiseWav(source, seconds, 16000);
    const sourceSize = statSync(source).size;
    const sourceBytes = readFileSync(source);
    // Runs of the plain audio from its start, middle and end: none may turn up anywhere else.
    const needles = [44, sourceSize / 2, sourceSize - 4096].map((at) =>
      sourceBytes.subarray(Math.floor(at), Math.floor(at) + 64),
    );
    const dataDir = join(app.home, 'data', 'com.tessarine.notes');
    const recordings = join(dataDir, 'recordings');
    const decryptedCopies = join(tmpdir(), `tessarine-${process.getuid()}`);

    let page = app.page;
    const patient = await invokeFromPage(page, 'create_patient', { name: 'Crash Test' });
    assert.equal(patient.ok, true, JSON.stringify(patient));
    const patientId = patient.value.id;

    // The moments at which the application is killed: a fixed time after the command was sent,
    // a stage the import reports, or what the recordings folder shows.
    const atStage = (stage) => ({ what: `at the stage ${stage}`, stage });
    const moments = [
      { what: 'right after the command was sent', delay: 0 },
      atStage('copying'),
      atStage('validating'),
      atStage('encrypting'),
      { what: 'when the encrypted temporary file appears', file: (name) => name.includes('.encrypting-') },
      {
        what: 'when the encrypted temporary file is half written',
        file: (name, size) => name.includes('.encrypting-') && size >= sourceSize / 2,
      },
      { what: 'when the encrypted file has its name', file: (name) => !name.startsWith('.') },
      { what: '150 ms after the command was sent', delay: 150 },
      { what: '600 ms after the command was sent', delay: 600 },
      { what: 'after the answer', answered: true },
    ];
    const outcomes = [];
    for (const moment of moments) {
      let killed;
      const kill = () => (killed ??= app.crash());
      // A stage: the page hands each progress event to the test at once.
      if (moment.stage) {
        await page.exposeFunction('__e2eStage', (stage) => {
          if (stage === moment.stage) kill();
        });
        await page.evaluate(() =>
          window.__e2eChannel.event.connect((name, payload) => {
            if (name === 'recording-import-progress') window.__e2eStage(JSON.parse(payload).stage);
          }),
        );
      }
      // The folder: watched, and its files looked at while the import runs.
      let watcher;
      let poll;
      if (moment.file) {
        mkdirSync(recordings, { recursive: true });
        const look = () => {
          for (const name of existsSync(recordings) ? readdirSync(recordings) : []) {
            let size = 0;
            try {
              size = statSync(join(recordings, name)).size;
            } catch {}
            if (moment.file(name, size)) kill();
          }
        };
        watcher = watch(recordings, look);
        poll = setInterval(look, 2);
      }
      // A stage or a file can come before the page has handed the command over (on a slow
      // machine the copy starts at once): the kill then closes the page under the send.
      let id;
      try {
        id = await sendFromPage(page, 'cmd_import_recording', {
          patientId,
          filePath: await pickedFilePath(app, source),
          sessionSetting: 'in-person',
          recordedDate: '2026-03-05',
        });
      } catch (error) {
        if (!killed) throw error;
      }
      if (moment.delay !== undefined) setTimeout(kill, moment.delay);
      if (moment.answered) {
        await page.waitForFunction((id) => window.__e2eAnswers?.[id], { timeout: 120000 }, id);
        kill();
      }
      // Whatever the moment, the application is gone within the time an import takes.
      const deadline = setTimeout(kill, 60000);
      await new Promise((resolve) => {
        const wait = () => (killed ? killed.then(resolve) : setTimeout(wait, 5));
        wait();
      });
      clearTimeout(deadline);
      watcher?.close();
      clearInterval(poll);

      // No plain audio anywhere: not in the data folder, not among decrypted copies, nowhere in
      // the home but the source itself.
      const leaks = [...filesBelow(app.home), ...filesBelow(decryptedCopies)].filter((path) => {
        if (path === source) return false;
        let bytes;
        try {
          bytes = readFileSync(path);
        } catch {
          return false; // gone meanwhile (the folder of decrypted copies is shared)
        }
        return needles.some((needle) => bytes.includes(needle));
      });
      assert.deepEqual(leaks, [], `plain audio on disk ${moment.what}`);
      // An import is sealed as it is copied: a file the kill caught holds nothing yet, part of the
      // magic, or the magic and sealed chunks.
      for (const path of filesBelow(recordings)) {
        const head = headOf(path, 8).toString('latin1');
        assert.ok('TESS_AU2'.startsWith(head), `${path} ${moment.what}: ${JSON.stringify(head)}`);
      }

      page = await app.restart();
      const listed = await invokeFromPage(page, 'list_sessions', { patientId });
      assert.equal(listed.ok, true, JSON.stringify(listed));
      const files = existsSync(recordings) ? readdirSync(recordings) : [];
      if (listed.value.length === 0) {
        assert.deepEqual(files, [], `files of an import that left no session ${moment.what}`);
        outcomes.push(`${moment.what}: nothing`);
        continue;
      }
      // Otherwise the one session, whole.
      assert.equal(listed.value.length, 1, `${moment.what}: ${JSON.stringify(listed.value)}`);
      const [session] = listed.value;
      assert.equal(session.status, 'recorded', moment.what);
      assert.equal(session.source, 'imported-recording', moment.what);
      assert.equal(session.duration_sec, seconds, moment.what);
      assert.equal(session.sample_rate, 16000, moment.what);
      assert.equal(session.audio_path, `recordings/${session.id}.wav`, moment.what);
      assert.deepEqual(files, [`${session.id}.wav`], moment.what);
      const stored = join(dataDir, session.audio_path);
      // The magic and nonce (20 bytes), then the source in sealed chunks of up to 1 MiB, each with
      // a 5-byte head and a 16-byte tag (and perhaps an empty final chunk).
      const chunks = Math.ceil(sourceSize / (1 << 20));
      const size = statSync(stored).size;
      assert.ok(size >= 20 + sourceSize + 21 * chunks && size <= 20 + sourceSize + 21 * (chunks + 1),
        `${moment.what}: ${size} bytes sealed for ${sourceSize}`);
      assert.equal(headOf(stored, 8).toString('latin1'), 'TESS_AU2', moment.what);
      outcomes.push(`${moment.what}: the whole session`);
      const deleted = await invokeFromPage(page, 'cmd_delete_session', { sessionId: session.id });
      assert.equal(deleted.ok, true, JSON.stringify(deleted));
    }
    // The moments cover both outcomes: an import cut off, and one that finished.
    assert.ok(outcomes.some((o) => o.endsWith(': nothing')), outcomes.join('\n'));
    assert.ok(outcomes.some((o) => o.endsWith(': the whole session')), outcomes.join('\n'));
    if (process.env.E2E_VERBOSE) console.log(outcomes.join('\n'));
  },

  'a trivial command sent after a long query is answered first': Object.assign(async ({ page }) => {
    // Counting rows through a recursive query holds the database for seconds; the version
    // needs none of it and must not wait, nor may the window that relays both answers.
    const rows = 4_000_000;
    const answers = await page.evaluate(
      (rows) =>
        new Promise((resolve) => {
          const bridge = window.__e2eChannel;
          const names = { 990001: 'query', 990002: 'version' };
          const seen = [];
          const start = performance.now();
          const onAnswer = (callId, ok, payload) => {
            if (!(callId in names)) return;
            seen.push({ name: names[callId], ok, value: JSON.parse(payload), ms: performance.now() - start });
            if (seen.length === 2) {
              bridge.answered.disconnect(onAnswer);
              resolve(seen);
            }
          };
          bridge.answered.connect(onAnswer);
          const statement = `WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < ${rows}) SELECT count(*) AS n FROM r`;
          bridge.invoke(990001, 'db_query', JSON.stringify({ statement, params: [] }));
          bridge.invoke(990002, 'cmd_get_app_version', '{}');
        }),
      rows,
    );
    assert.deepEqual(
      answers.map((a) => a.name),
      ['version', 'query'],
      JSON.stringify(answers),
    );
    assert.deepEqual(answers[0].value, '1.4.0');
    // On a busy machine the count may reach the time limit; it is stopped then, and still last.
    if (answers[1].ok) assert.deepEqual(answers[1].value, [{ n: rows }]);
    else assert.equal(answers[1].value, 'The statement ran longer than 10 seconds and was stopped.');
    assert.ok(answers[1].ms - answers[0].ms > 500, `the query was not long enough to show it: ${JSON.stringify(answers)}`);
  }, { sharesApp: true }),

  'an argument nested past the bound is refused and the application goes on': Object.assign(async ({ page }) => {
    const depth = 100_000;
    const text = `{"id":${'['.repeat(depth)}${']'.repeat(depth)}}`;
    const answer = await page.evaluate(
      (text) =>
        new Promise((resolve) => {
          const bridge = window.__e2eChannel;
          const onAnswer = (callId, ok, payload) => {
            if (callId !== 990003) return;
            bridge.answered.disconnect(onAnswer);
            resolve({ ok, value: JSON.parse(payload) });
          };
          bridge.answered.connect(onAnswer);
          bridge.invoke(990003, 'get_patient', text);
        }),
      text,
    );
    assert.deepEqual(answer, { ok: false, value: 'The arguments of get_patient nest deeper than 32 levels.' });
    assert.deepEqual(await invokeFromPage(page, 'cmd_get_app_version'), { ok: true, value: '1.4.0' });
  }, { sharesApp: true }),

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
  async 'a telehealth session keeps the far end on its own channel, and Re-transcribe shows its progress in the status strip'(app) {
    const { page } = app;
    installTinySpeechModel(app);
    await recordEvents(page, 'transcription-done');
    const id = await startRecording(page, 'telehealth');
    await pause(1000);
    const therapist = SESSION_SCRIPT.slice(0, 3);
    const client = [
      'The week was hard, I could not sleep before the meeting.',
      'My sister called on Sunday and we argued about money again.',
      'Walking by the river helped me feel calmer afterwards.',
    ];
    for (const [i, line] of therapist.entries()) {
      speak(app.home, line);
      await pause(500);
      speak(app.home, client[i], { farEnd: true });
      await pause(500);
    }
    const stopped = await invokeFromPage(page, 'cmd_stop_recording');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    assert.equal(stopped.value.session.audio_layout, 'split', JSON.stringify(stopped.value.session));
    await page.waitForFunction(() => (window.__e2eEvents ?? []).some((e) => e.name === 'transcription-done'), {
      timeout: 180000,
    });
    await openMainWindow(page);
    await recordEvents(page, 'refinement-status');
    await openPatient(page, 'Riley Example');
    await clickText(page, '.session-card__main', 'Session 1');
    await panelLifecycle(page, 'transcribed');

    await clickText(page, '.recording-panel button', 'Re-transcribe');
    await page.waitForFunction(
      () =>
        document.querySelector('.recording-panel .status-strip__aside')?.textContent.includes('Refining transcript…') ||
        (window.__e2eEvents ?? []).some((e) => e.name === 'refinement-status' && e.payload.state === 'finished'),
      { timeout: STATE_WAIT },
    );
    const during = await page.evaluate(() => ({
      strip: document.querySelector('.recording-panel .status-strip')?.innerText ?? '',
      button: [...document.querySelectorAll('.recording-panel button')].find((b) => b.textContent.startsWith('Re-transcrib'))?.textContent,
    }));
    await snapshotSizes(page, 'telehealth-retranscribing');
    await page.waitForFunction(
      () => (window.__e2eEvents ?? []).some((e) => e.name === 'refinement-status' && e.payload.state === 'finished'),
      { timeout: 180000 },
    );
    const events = await page.evaluate(() => window.__e2eEvents.filter((e) => e.name === 'refinement-status').map((e) => e.payload));
    assert.deepEqual(
      events.map((e) => [e.session_id, e.state]),
      [
        [id, 'started'],
        [id, 'finished'],
      ],
    );
    // While it ran, the strip said so and the button could not start a second run; a run that
    // ended before the strip was read has its end in the events instead.
    if (during.strip.includes('Refining transcript…')) assert.equal(during.button, 'Re-transcribing…');
    if (events[1].updated) await waitForText(page, 'Transcript refined ✓');
    await snapshotSizes(page, 'telehealth-retranscribed');
    // Scrolled to its end, the panel's last row lies above the first-run bubble in the corner,
    // at both window sizes.
    for (const [width, height] of WINDOW_SIZES) {
      await page.setViewport({ width, height });
      const clear = await page.evaluate(async () => {
        const body = document.querySelector('.recording-panel__body');
        body.scrollTop = body.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const last = body.lastElementChild.getBoundingClientRect();
        const bubble = document.querySelector('.support-chat__tooltip').getBoundingClientRect();
        return { lastBottom: Math.round(last.bottom), bubbleTop: Math.round(bubble.top) };
      });
      assert.ok(clear.lastBottom <= clear.bubbleTop, `${width}x${height}: ${JSON.stringify(clear)}`);
    }
    await page.setViewport({ width: 1280, height: 820 });
    await page.waitForFunction(
      () => [...document.querySelectorAll('.recording-panel button')].some((b) => b.textContent === 'Re-transcribe' && !b.disabled),
      { timeout: STATE_WAIT },
    );

    // The far end's words, heard on its channel alone, come under its own label, and the
    // therapist has turns of another. (The rig's microphone is itself fed by a playback stream,
    // which the far end's capture of other programs hears too, so the therapist's words reach
    // both channels here and their label is not asserted.)
    const stored = await invokeFromPage(page, 'get_session', { id });
    const turns = stored.value.transcript_turns ?? [];
    // The small model mishears a word now and then, and may cut a segment a word late, so each
    // client line is known by the words that only it says; two of its three lines must be heard,
    // each with most of its heard words under the far end's label.
    const clientWords = [
      ['hard', 'sleep', 'meeting'],
      ['called', 'argued', 'money'],
      ['walking', 'river', 'calmer', 'afterwards'],
    ];
    const labelsOf = (line) => turns.flatMap((t) => words(t.text).filter((w) => line.includes(w)).map(() => t.speaker));
    const heard = clientWords.map(labelsOf).filter((labels) => labels.length > 0);
    const underClient = (labels) => labels.filter((s) => s === 'Patient').length * 2 > labels.length;
    assert.ok(heard.length >= 2 && heard.every(underClient), JSON.stringify(turns));
    assert.ok(turns.some((t) => t.speaker === 'Therapist'), JSON.stringify(turns));
    assertNoPlainAudio(app);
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
    await recordEvents(page, 'recording-level');
    const id = await startRecording(page);
    // Ten seconds of capture: counted from the first level the microphone delivers, as the
    // stream may take a moment to start on a busy machine.
    await waitForEvent(page, 'recording-level');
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

  async 'a recording killed at any moment, also around its Stop, is recovered sealed on its session with its live text'(app) {
    // Each moment: record with speech, kill the application with SIGKILL there, start it again
    // on the same home. `stop`: 'sent' kills while Stop is on its way or finalizing the file,
    // 'answered' once Stop has answered; `after` waits that long before the kill. `resumed`
    // records that long again after a pause before the kill.
    // The audio a crash may cost: the part of the last second not yet sealed, and the rounding.
    const LOSS_BOUND = 1.5;
    const moments = [
      { name: 'half a second in', seconds: 0.5 },
      { name: 'one second in', seconds: 1 },
      { name: 'three seconds in', seconds: 3 },
      { name: 'ten seconds in', seconds: 10 },
      { name: 'while paused', seconds: 3, paused: true },
      { name: 'two seconds after a resume', seconds: 3, paused: true, resumed: 2 },
      { name: 'as Stop is sent', seconds: 4, stop: 'sent', after: 0 },
      { name: 'while Stop finalizes', seconds: 4, stop: 'sent', after: 150 },
      { name: 'as Stop answers', seconds: 4, stop: 'answered', after: 0 },
      { name: 'two seconds after Stop', seconds: 4, stop: 'answered', after: 2000 },
    ];
    installTinySpeechModel(app);
    let page = app.page;
    const outcomes = [];
    // A failure names its moment and what the moments before it came to.
    let moment;
    try {
      for (moment of moments) {
        const where = `killed ${moment.name}`;
        await recordEvents(page, 'recording-level');
        await recordEvents(page, 'transcription-segment');
        const starting = Date.now();
        const id = await startRecording(page);
        await waitForEvent(page, 'recording-level');
        // The audio recorded lies between two counts up to the end of the capture (the pause, the
        // Stop or the kill, whichever came first): from the first level the page heard, which
        // comes after the capture began, and from the start command, which comes before it.
        const capturing = Date.now();
        let captureEnd;
        if (moment.stop) {
          const until = Date.now() + moment.seconds * 1000;
          do speak(app.home, 'We talked about the garden and the walk by the river.');
          while (Date.now() < until);
          // What the clinician saw before the Stop is what must come back.
          await page.waitForFunction(
            (id) => (window.__e2eEvents ?? []).some((e) => e.name === 'transcription-segment' && e.payload.session_id === id),
            { timeout: STATE_WAIT },
            id,
          );
        } else {
          await pause(moment.seconds * 1000);
        }
        // The time the capture was held, at least and at most, between a pause and its resume.
        let heldAtLeast = 0;
        let heldAtMost = 0;
        if (moment.paused) {
          captureEnd = Date.now();
          assert.equal((await invokeFromPage(page, 'cmd_pause_recording')).ok, true, where);
          const paused = Date.now();
          await pause(1500);
          if (moment.resumed) {
            const resuming = Date.now();
            assert.equal((await invokeFromPage(page, 'cmd_resume_recording')).ok, true, where);
            heldAtLeast = resuming - paused;
            heldAtMost = Date.now() - captureEnd;
            await pause(moment.resumed * 1000);
            captureEnd = undefined;
          }
        }
        assert.equal(typeof (await invokeFromPage(page, 'cmd_get_recording_elapsed')).value, 'number', where);
        let stoppedDuration;
        if (moment.stop) captureEnd = Date.now();
        if (moment.stop === 'sent') await sendFromPage(page, 'cmd_stop_recording');
        if (moment.stop === 'answered') {
          const stopped = await invokeFromPage(page, 'cmd_stop_recording');
          assert.equal(stopped.ok, true, `${where}: ${JSON.stringify(stopped)}`);
          stoppedDuration = stopped.value.session.duration_sec;
        }
        await pause(moment.after ?? 0);
        const seen = await page.evaluate(
          (id) =>
            window.__e2eEvents
              .filter((e) => e.name === 'transcription-segment' && e.payload.session_id === id)
              .map((e) => e.payload.text),
          id,
        );
        const end = captureEnd ?? Date.now();
        const recorded = (end - capturing - heldAtMost) / 1000;
        const recordedAtMost = (end - starting - heldAtLeast) / 1000;
        await app.crash();
        assertNoPlainAudio(app);
        page = await app.restart();

        const session = (await invokeFromPage(page, 'get_session', { id })).value;
        if (session === null && recorded <= LOSS_BOUND) {
          // Less than the audio a crash may cost was recorded: nothing whole was written, and the
          // empty session is dropped (what is left of its file is sealed, checked below).
          const left = existsSync(join(recordingsFolder(app), `${id}.m4a`)) ? 'its sealed file left' : 'no file left';
          outcomes.push(`${where}: ${recorded} s recorded, dropped as empty, ${left}`);
          assertNoPlainAudio(app);
          continue;
        }
        assert.ok(['recorded', 'transcribed'].includes(session?.status), `${where} after ${recorded} s: ${JSON.stringify(session)}`);
        // At most about a second of audio lost, the duration rounded; a stop that answered stored its own.
        if (stoppedDuration !== undefined) assert.equal(session.duration_sec, stoppedDuration, where);
        else {
          const kept = session.duration_sec;
          assert.ok(kept >= recorded - LOSS_BOUND && kept <= recordedAtMost + 0.5, `${where}: ${kept} s stored, ${recorded}–${recordedAtMost} s recorded`);
        }
        const audio = join(app.home, 'data', 'com.tessarine.notes', session.audio_path);
        assert.equal(headOf(audio, 8).toString('latin1'), 'TESS_AU2', where);
        assertNoPlainAudio(app);
        outcomes.push(`${where}: ${recorded} s recorded, ${session.duration_sec} s kept, ${session.status}, ${seen.length} live line(s)`);
        assertLiveTextKept(where, session, seen);
      }
    } catch (e) {
      e.message = `killed ${moment?.name}: ${e.message}\n  the moments before: ${outcomes.join('; ') || 'none'}`;
      throw e;
    }
    if (process.env.E2E_VERBOSE) console.log(outcomes.join('\n'));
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

  // Note import and export.
  async 'an earlier SOAP note imports as a finalized session, and its PDF and text exports hold it'(app) {
    const { page, home } = app;
    const patient = await openMainWindow(page, () => createPatient(page, { name: 'Jordan Import' }));
    await openPatient(page, 'Jordan Import');
    const noteFile = join(home, 'earlier-note.txt');
    writeFileSync(
      noteFile,
      'Date of service: 03/05/2026\nSubjective: Slept poorly, worried about work.\nObjective:\n' +
        'Assessment: Mild anxiety, stable.\nPlan: Breathing practice; meet in one week.\n',
    );
    await answerNextFileDialog(app, 'open', [noteFile]);
    await clickText(page, 'button', 'Import note');
    // The preview proposes the document's own date.
    await page.waitForFunction(() => document.querySelector('.note-import-strip input[type=date]')?.value === '2026-03-05', {
      timeout: STATE_WAIT,
    });
    await snapshotSizes(page, 'note-import-row', '.note-import-strip');
    await clickText(page, '.note-import-strip button', 'Import');
    await waitForText(page, 'Session 1');
    const listed = await invokeFromPage(page, 'list_sessions', { patientId: patient.id });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const [session] = listed.value;
    assert.equal(session.status, 'finalized');
    assert.equal(session.source, 'imported-note');
    assert.equal(session.note_format, 'soap');
    assert.ok(session.note_reviewed_at, 'an imported note counts as reviewed');
    // The line before the first heading is kept, in front of the first section.
    assert.equal(session.note_subjective, 'Date of service: 03/05/2026\nSlept poorly, worried about work.');
    assert.equal(session.note_objective, '');
    assert.equal(session.recorded_at.replace(/Z$/, ''), '2026-03-05 12:00:00');

    // Only the client heads this patient's exports.
    const fields = await invokeFromPage(page, 'cmd_set_patient_export_header_fields', { patientId: patient.id, fields: ['client'] });
    assert.deepEqual(fields, { ok: true, value: ['client'] });
    // A path the dialog never returned is refused and nothing is written.
    const madeUp = join(home, 'made-up.txt');
    const refused = await invokeFromPage(page, 'cmd_export_note_text', { filePath: madeUp, content: 'x' });
    assert.equal(refused.ok, false);
    assert.ok(!existsSync(madeUp));

    const pdfFile = join(home, 'exported note.pdf');
    const textFile = join(home, 'exported note.txt');
    const exported = await exportNoteFiles(app, session.id, pdfFile, textFile, 'note-export-dialog');
    assert.equal(exported.askedMissing, true, 'the empty Objective was not pointed out before the PDF');
    const info = spawnSync('pdfinfo', [pdfFile], { encoding: 'utf8' });
    assert.match(info.stdout, /Page size:\s+612 x 792 pts/, info.stdout);
    const text = spawnSync('pdftotext', ['-layout', pdfFile, '-'], { encoding: 'utf8' }).stdout;
    for (const expected of ['Jordan Import', 'Date of service', 'March 5, 2026', 'SUBJECTIVE', 'Slept poorly', 'OBJECTIVE', '—', 'PLAN']) {
      assert.ok(text.includes(expected), `${expected} missing from the PDF:\n${text}`);
    }
    assert.ok(!text.includes('Import note'), 'the interface itself reached the paper');
    const pictures = process.env.E2E_SCREENSHOTS;
    if (pictures) spawnSync('pdftoppm', ['-png', '-r', '60', '-singlefile', pdfFile, join(pictures, 'note-export-pdf-page')]);
    assert.equal(
      exported.text,
      'Client: Jordan Import\nDate of service: March 5, 2026\n\nSUBJECTIVE:\nDate of service: 03/05/2026\nSlept poorly, worried about work.\n\n' +
        'OBJECTIVE:\n\n\nASSESSMENT:\nMild anxiety, stable.\n\nPLAN:\nBreathing practice; meet in one week.',
    );
    assert.notEqual(readFileSync(textFile)[0], 0xef, 'no byte-order mark');
  },

  async 'a transcript imported from the page appears as a session, and the CSV export writes the chosen file'(app) {
    const { page, home } = app;
    await openMainWindow(page, () => createPatient(page, { name: 'Morgan Import' }));
    await openPatient(page, 'Morgan Import');
    await waitForText(page, 'No sessions recorded yet.');
    const transcriptFile = join(home, 'visit.txt');
    writeFileSync(transcriptFile, 'Therapist: How was the week?\nClient: Calmer than the last one.\n');
    await answerNextFileDialog(app, 'open', [transcriptFile]);
    await clickText(page, 'button', 'Import transcript');
    await waitForText(page, 'Session 1');
    await waitForText(page, 'Imported');
    await snapshotSizes(page, 'patient-page-imported', '#sessions-heading');

    const csvFile = join(home, 'chosen-name.csv');
    await answerNextFileDialog(app, 'save', csvFile);
    await clickText(page, 'button', 'Export CSV');
    for (let i = 0; i < 60 && !existsSync(csvFile); i++) await new Promise((r) => setTimeout(r, 250));
    assert.ok(existsSync(csvFile), 'the CSV file was not written');
    const csv = readFileSync(csvFile, 'utf8');
    assert.ok(csv.split(/\r?\n/).length >= 2, csv);
    assert.ok(!(await page.evaluate(() => document.body.innerText.includes('Exporting…'))));
  },
  // Notes: an imported recording handed to the note queue without a further click.
  async 'a recording imported with its note asked for is transcribed, queued and its note appears'(app) {
    const { page, home } = app;
    installTinySpeechModel(app);
    const recording = join(home, 'spoken session.wav');
    assert.equal(spawnSync('espeak-ng', ['-w', recording, SESSION_SCRIPT.join(' ')]).status, 0, 'espeak-ng');
    const patient = await openMainWindow(page, () => createPatient(page, { name: 'Avery Auto' }));
    await openPatient(page, 'Avery Auto');
    for (const name of ['transcription-done', 'notes-queued', 'notes-started', 'notes-done', 'notes-error']) {
      await recordEvents(page, name);
    }
    await answerNextFileDialog(app, 'open', [recording]);
    await clickText(page, 'button', 'Import recording');
    await page.waitForSelector('.import-strip input[type=checkbox]', { timeout: STATE_WAIT });
    assert.equal(await page.$eval('.import-strip input[type=checkbox]', (box) => box.checked), true, 'the note is asked for by default');
    await snapshotSizes(page, 'recording-import-with-note', '.import-strip');
    await clickText(page, '.import-strip button', 'Import');

    // The server is installed and started by the app itself on the first note: minutes, not
    // seconds, so the wait is polled from here (one long wait in the page outlives the protocol).
    let seen = [];
    let pillSeen = false;
    const ended = () => seen.some((e) => e.name === 'notes-done' || e.name === 'notes-error');
    for (let waited = 0; waited < 600 && !ended(); waited += 2) {
      await new Promise((r) => setTimeout(r, 2000));
      seen = await page.evaluate(() => window.__e2eEvents ?? []);
      // While the note is written the pill shows the queue over the patient's page.
      if (!pillSeen && seen.some((e) => e.name === 'notes-started') && !ended()) pillSeen = await pillKeepsClear(page);
    }
    assert.ok(pillSeen, 'no activity pill while the note was written');
    const failed = seen.find((e) => e.name === 'notes-error');
    assert.equal(failed, undefined, JSON.stringify(failed));
    assert.deepEqual(
      seen.map((e) => e.name),
      ['transcription-done', 'notes-queued', 'notes-started', 'notes-done'],
    );
    const id = seen[0].payload.session.id;
    assert.ok(seen.every((e) => (e.payload.session_id ?? e.payload.session?.id) === id), JSON.stringify(seen));
    const stored = await invokeFromPage(page, 'get_session', { id });
    assert.equal(stored.value.patient_id, patient.id);
    assert.equal(stored.value.status, 'notes-ready');
    assert.ok(wordErrorRate(SESSION_SCRIPT.join(' '), stored.value.transcript) <= 0.3, stored.value.transcript);
    const sections = ['note_subjective', 'note_objective', 'note_assessment', 'note_plan']
      .map((key) => (stored.value[key] ?? '').trim())
      .filter(Boolean);
    assert.ok(sections.length > 0, `no section written: ${JSON.stringify(stored.value)}`);

    // The page heard of the note by itself; opening the session shows it.
    await page.waitForSelector(`li[data-session-id="${id}"] .badge--notes-ready`, { timeout: STATE_WAIT });
    await page.click(`li[data-session-id="${id}"] .session-card__main`);
    const shown = sections[0].slice(0, 40);
    await page.waitForFunction(
      (shown) =>
        document.body.innerText.includes(shown) ||
        [...document.querySelectorAll('textarea')].some((area) => area.value.includes(shown)),
      { timeout: STATE_WAIT },
      shown,
    );
    await snapshotSizes(page, 'generated-note');
  },
  // Transcription: a spoken session through the running app.
  async 'a spoken session through the running app is transcribed live and stored in time order'(app) {
    const { page } = app;
    installTinySpeechModel(app);
    await recordEvents(page, 'transcription-segment');
    await recordEvents(page, 'transcription-done');
    const id = await startRecording(page);
    await pause(1000);
    const script = [...SESSION_SCRIPT, ...SESSION_SCRIPT_CONTINUED];
    for (const line of script) {
      speak(app.home, line);
      await pause(1500);
    }
    const stopped = await invokeFromPage(page, 'cmd_stop_recording');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    await page.waitForFunction(
      () => (window.__e2eEvents ?? []).some((e) => e.name === 'transcription-done'),
      { timeout: 180000 },
    );
    const live = await page.evaluate(() =>
      window.__e2eEvents.filter((e) => e.name === 'transcription-segment').map((e) => e.payload),
    );
    assert.ok(live.length >= 3, `live segments: ${JSON.stringify(live)}`);
    assert.ok(live.every((p) => p.session_id === id && p.text.length > 0), JSON.stringify(live));
    const stored = await invokeFromPage(page, 'get_session', { id });
    assert.equal(stored.value.status, 'transcribed');
    const text = stored.value.transcript;
    const spoken = script.join(' ');
    // tiny.en over a null-sink microphone: at most three words in ten wrong.
    assert.ok(wordErrorRate(spoken, text) <= 0.3, `WER ${wordErrorRate(spoken, text)}: ${text}`);
    const heard = words(text);
    const at = ['drive', 'sister', 'river', 'sleep', 'journal', 'breathing', 'garden', 'brother', 'doctor', 'music', 'weekend', 'kitchen']
      .map((w) => heard.indexOf(w))
      .filter((i) => i >= 0);
    assert.ok(at.length >= 8, text);
    assert.deepEqual([...at].sort((a, b) => a - b), at, `not in time order: ${text}`);
    assertNoPlainAudio(app);
  },
  async 'the session panel records with a moving meter, pauses, resumes and stops; a typed session and a move'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
    const { page } = app;
    const [riley, jordan] = await openMainWindow(page, async () => {
      const first = await createPatient(page, { name: 'Riley Panel' });
      const second = await createPatient(page, { name: 'Jordan Other' });
      const office = await invokeFromPage(page, 'cmd_create_office', { name: 'Harbor View', address: '1 Quay' });
      assert.equal(office.ok, true, JSON.stringify(office));
      return [first, second];
    });
    await openPatient(page, 'Riley Panel');
    await clickText(page, 'button', 'Start New Session');
    await panelLifecycle(page, 'ready');
    await waitForText(page, 'No recording? Type notes instead');
    await snapshot(page, 'panel-ready');

    await page.click('.recording-panel .record-button');
    await panelLifecycle(page, 'recording');
    // Ten seconds of speech while the meter is watched.
    const lit = new Set();
    const speech = (async () => {
      const until = Date.now() + 10_000;
      while (Date.now() < until) await speakAsync(app.home, 'I slept better this week and the breathing exercise helped.');
    })();
    let watching = true;
    void speech.finally(() => (watching = false));
    let pictured = false;
    while (watching) {
      const now = await page.evaluate(() => Number(document.querySelector('.level-meter')?.dataset.lit ?? -1));
      lit.add(now);
      if (now >= 4 && !pictured) {
        pictured = true;
        await snapshot(page, 'panel-recording');
      }
      await new Promise((r) => setTimeout(r, 150));
    }
    await speech;
    const litCounts = [...lit].filter((n) => n > 0);
    assert.ok(litCounts.length >= 2, `the meter did not move: ${[...lit].join(',')}`);

    await clickText(page, '.recording-panel button', 'Pause');
    await panelLifecycle(page, 'paused');
    await new Promise((r) => setTimeout(r, 1500));
    const pausedAt = await panelElapsed(page);
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await panelElapsed(page), pausedAt, 'the clock moved while paused');
    await snapshot(page, 'panel-paused');
    await clickText(page, '.recording-panel button', 'Resume');
    await panelLifecycle(page, 'recording');
    await speakAsync(app.home, 'One more sentence after the pause.');
    await clickText(page, '.recording-panel button', 'Stop');
    await page.waitForFunction(
      () => ['transcribing', 'transcribed', 'ready'].includes(document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle),
      { timeout: STATE_WAIT },
    );
    await snapshot(page, 'panel-transcribing');

    const listed = await invokeFromPage(page, 'list_sessions', { patientId: riley.id });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.equal(listed.value.length, 1, JSON.stringify(listed.value));
    const recorded = listed.value[0];
    assert.ok(['recorded', 'transcribed'].includes(recorded.status), recorded.status);
    assert.ok(recorded.duration_sec >= 10, `duration ${recorded.duration_sec}`);
    const duration = recorded.duration_sec >= 60 ? `${Math.floor(recorded.duration_sec / 60)}m ${recorded.duration_sec % 60}s` : `${recorded.duration_sec}s`;
    await page.waitForFunction(
      (id, duration) => {
        const row = document.querySelector(`.session-card[data-session-id="${id}"]`);
        return row && row.querySelector('.badge')?.textContent === 'Recorded' && row.textContent.includes(duration);
      },
      { timeout: STATE_WAIT },
      recorded.id,
      duration,
    );

    // A typed session with times and an office.
    await clickText(page, 'button', 'Start New Session');
    await panelLifecycle(page, 'ready');
    await clickText(page, '.recording-panel button', 'No recording? Type notes instead');
    const typed =
      'Client reported lower anxiety this week and practiced the breathing exercise every day. ' +
      'We discussed a conflict with her sister and explored setting boundaries. Homework is to keep the log and draft one boundary statement.';
    await setField(page, '.recording-panel textarea', typed);
    await setField(page, '.typed-session input[type=date]', '2026-03-05');
    await setField(page, '.typed-session input[aria-label="Start time"]', '14:00');
    await setField(page, '.typed-session input[aria-label="End time"]', '14:50');
    await page.waitForFunction(() => [...document.querySelectorAll('.typed-session option')].some((o) => o.textContent === 'Harbor View (default)'), { timeout: STATE_WAIT });
    await snapshot(page, 'panel-typed');
    await clickText(page, '.recording-panel button', 'Continue to note');
    await panelLifecycle(page, 'transcribed');
    const afterTyped = await invokeFromPage(page, 'list_sessions', { patientId: riley.id });
    const made = afterTyped.value.find((s) => s.source === 'typed');
    assert.ok(made, JSON.stringify(afterTyped.value));
    // Stored times without a zone are UTC.
    const instant = (text) => Date.parse(/(Z|[+-]\d\d:?\d\d)$/.test(text) ? text.replace(' ', 'T') : `${text.replace(' ', 'T')}Z`);
    assert.equal(instant(made.started_at), new Date(2026, 2, 5, 14, 0).getTime(), made.started_at);
    assert.equal(instant(made.ended_at), new Date(2026, 2, 5, 14, 50).getTime(), made.ended_at);
    assert.ok(made.office_id, 'the typed session has no office');
    await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"]`)?.textContent.includes('Typed'), { timeout: STATE_WAIT }, made.id);

    // Moving the shown session to the other patient.
    await clickText(page, '.recording-panel button', 'Move to another client');
    await clickText(page, '[role=dialog] [role=option]', 'Jordan Other');
    await snapshot(page, 'panel-move');
    await clickText(page, '[role=dialog] button', 'Move session');
    await page.waitForFunction(() => !document.querySelector('.recording-panel'), { timeout: STATE_WAIT });
    await page.waitForFunction((id) => !document.querySelector(`.session-card[data-session-id="${id}"]`), { timeout: STATE_WAIT }, made.id);
    const moved = await invokeFromPage(page, 'get_session', { id: made.id });
    assert.equal(moved.value.patient_id, jordan.id);
    const left = await invokeFromPage(page, 'list_sessions', { patientId: riley.id });
    assert.deepEqual(left.value.map((s) => s.id), [recorded.id]);
  },
  async 'the session panel at 900x600 during a recording: hidden by its ×, the page behind reachable, back from the pill'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
    const { page } = app;
    await openMainWindow(page, () => createPatient(page, { name: 'Riley Narrow' }));
    await page.setViewport({ width: 900, height: 600 });
    await openPatient(page, 'Riley Narrow');
    await clickText(page, 'button', 'Start New Session');
    await panelLifecycle(page, 'ready');
    await page.click('.recording-panel .record-button');
    await panelLifecycle(page, 'recording');
    await speakAsync(app.home, 'I slept better this week and the breathing exercise helped.');
    // At this size the panel lies over the page: the page's heading is not what a click reaches.
    const covered = await page.evaluate(() => {
      const heading = document.querySelector('.app-layout__main h1').getBoundingClientRect();
      const hit = document.elementFromPoint(heading.left + 10, heading.top + heading.height / 2);
      return document.querySelector('.recording-panel').contains(hit);
    });
    assert.equal(covered, true, 'the panel does not cover the page at 900x600');
    await snapshot(page, 'panel-narrow-recording-900x600');

    await page.click('.recording-panel button[aria-label="Hide panel"]');
    await page.waitForFunction(() => !document.querySelector('.recording-panel'), { timeout: STATE_WAIT });
    // The recording runs on, shown by the pill; the page behind is in reach.
    await waitForText(page, 'Return to session');
    const snapshotOf = await invokeFromPage(page, 'cmd_get_activity_snapshot');
    assert.ok(snapshotOf.value.recording, JSON.stringify(snapshotOf.value));
    assert.equal(await settingsReached(page), true, 'the settings page is not reachable with the panel hidden');
    await snapshot(page, 'panel-narrow-hidden-settings-900x600');

    await clickText(page, '.activity button', 'Return to session');
    await panelLifecycle(page, 'recording');
    // The clock kept counting while the panel was hidden ("m:ss").
    await page.waitForFunction(() => /^00:0[3-9]|^00:[1-5]|^0[1-9]:/.test(document.querySelector('.recording-view__elapsed')?.textContent ?? ''), { timeout: STATE_WAIT });
    await snapshot(page, 'panel-narrow-back-from-pill-900x600');
    await clickText(page, '.recording-panel button', 'Stop');
    await page.waitForFunction(
      () => ['transcribing', 'transcribed'].includes(document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle),
      { timeout: STATE_WAIT },
    );
    // Hidden again while its transcript is made, and the page still answers.
    await page.click('.recording-panel button[aria-label="Hide panel"]');
    await page.waitForFunction(() => !document.querySelector('.recording-panel'), { timeout: STATE_WAIT });
    await snapshot(page, 'panel-narrow-hidden-transcribing-900x600');
    await page.setViewport({ width: 1280, height: 820 });
  },
  async 'the settings page: each tab opens, the practice name reaches the sidebar, an office added, made default and removed'(app) {
    const { page } = app;
    await openMainWindow(page, async () => {
      const office = await invokeFromPage(page, 'cmd_create_office', { name: 'Main Street', address: '' });
      assert.equal(office.ok, true, JSON.stringify(office));
    });
    await clickText(page, 'a', 'Settings');
    await page.waitForSelector('.settings-nav', { timeout: STATE_WAIT });
    // Each tab shows its own sections, read from the back end once the tab opens.
    const tabs = [
      ['Notes', 'Exported Note Header', 'Standard: '],
      ['Recording', 'Audio Input', 'Speaker-separation model'],
      ['Privacy & Security', 'Transcript Retention', 'Audio recordings'],
      ['Account', 'Resources', 'Visit resources page'],
      ['Developer', 'Debug Info', 'Build channel: '],
      ['Profile', 'Offices', null],
    ];
    for (const [tab, heading, loaded] of tabs) {
      await clickText(page, '.settings-nav button', tab);
      await page.waitForFunction((tab) => document.querySelector('.settings-nav [aria-current=page]')?.textContent === tab, { timeout: STATE_WAIT }, tab);
      await page.waitForFunction(
        (heading) => [...document.querySelectorAll('.settings-content h2')].some((h) => h.textContent === heading),
        { timeout: STATE_WAIT },
        heading,
      );
      if (loaded) {
        await waitForText(page, loaded);
        const name = `settings-${tab.split(' ')[0].toLowerCase()}`;
        await snapshotSizes(page, name);
        // The sections further down each tab, as the therapist scrolls to them.
        const further = { Notes: 'Note Generation AI Model', Recording: 'Voice Enrollment', 'Privacy & Security': 'Privacy & Storage' }[tab];
        if (further) await snapshotSizes(page, `${name}-lower`, `[aria-label="${further}"]`);
      }
    }
    await waitForText(page, 'Your name and practice show in the top-left of the app.');

    await typeInto(page, 'input[placeholder="Mountain Therapy Group"]', 'Harbor Counseling');
    await page.click('input[placeholder="LCSW 12345"]');
    await waitForText(page, 'Saved.');
    await page.waitForFunction(() => document.querySelector('aside, nav')?.textContent.includes('Harbor Counseling'), { timeout: STATE_WAIT });
    const stored = await invokeFromPage(page, 'cmd_get_config', { key: 'practice_name' });
    assert.equal(stored.value, 'Harbor Counseling');

    await clickText(page, 'button', '+ Add office');
    await typeInto(page, 'input[placeholder="Main Street Office"]', 'Harbor View');
    await clickText(page, '.office-form button', 'Add office');
    await page.waitForSelector('[data-office="Harbor View"]', { timeout: STATE_WAIT });
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Harbor View"] button')].find((b) => b.textContent === 'Make default').click());
    await page.waitForFunction(() => document.querySelector('[data-office="Harbor View"]')?.textContent.includes('Default'), { timeout: STATE_WAIT });
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Main Street"] button')].find((b) => b.textContent === 'Remove').click());
    await page.evaluate(() => [...document.querySelectorAll('[data-office="Main Street"] button')].find((b) => b.textContent === 'Yes').click());
    await page.waitForFunction(() => !document.querySelector('[data-office="Main Street"]'), { timeout: STATE_WAIT });
    await snapshotSizes(page, 'settings-profile');
    const offices = await invokeFromPage(page, 'cmd_list_offices');
    const active = offices.value.filter((o) => !o.archived_at);
    assert.deepEqual(active.map((o) => [o.name, o.is_default]), [['Harbor View', true]]);
  },
  // The transcript editor of the session panel.
  async 'the transcript editor: a turn edited, split and re-labelled survives a restart'(app) {
    let { page } = app;
    const session = await openMainWindow(page, () =>
      sessionWithTurns(page, 'Jordan Editor', [
        { speaker: 'Therapist', text: 'How did the week go?', start_cs: 0, end_cs: 300 },
        { speaker: 'Client', text: 'Better. I slept most nights.', start_cs: 300, end_cs: 900 },
        { speaker: 'Client', text: 'Work was hard. My manager called twice.', start_cs: 900, end_cs: 1800 },
      ]),
    );
    await openPatient(page, 'Jordan Editor');
    await clickText(page, '.session-card__main', 'Session 1');
    await page.waitForSelector('textarea[aria-label="Turn text"]', { timeout: STATE_WAIT });
    const fields = 'textarea[aria-label="Turn text"]';

    // Edit the second turn at its end.
    await page.evaluate((fields) => {
      const field = document.querySelectorAll(fields)[1];
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }, fields);
    await page.keyboard.type(' Mostly.');
    // Split the third turn after "Work was hard."
    await page.evaluate((fields) => {
      const field = document.querySelectorAll(fields)[2];
      field.focus();
      const at = field.value.indexOf(' My manager');
      field.setSelectionRange(at, at);
    }, fields);
    await page.keyboard.press('Enter');
    await page.waitForFunction((fields) => document.querySelectorAll(fields).length === 4, { timeout: STATE_WAIT }, fields);
    // Give the new fourth turn to another speaker.
    await page.evaluate(() => document.querySelectorAll('button[title="Change speaker"]')[3].click());
    await clickText(page, '[role=menuitemradio]', 'Therapist');
    await waitForText(page, 'Saved · 3 edited');
    await snapshotSizes(page, 'transcript-editor');

    const expected = [
      { speaker: 'Therapist', text: 'How did the week go?', start_cs: 0, end_cs: 300 },
      { speaker: 'Client', text: 'Better. I slept most nights. Mostly.', start_cs: 300, end_cs: 900 },
      { speaker: 'Client', text: 'Work was hard.', start_cs: 900, end_cs: null },
      { speaker: 'Therapist', text: 'My manager called twice.', start_cs: null, end_cs: 1800 },
    ];
    page = await app.restart();
    const stored = await invokeFromPage(page, 'get_session', { id: session.id });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.deepEqual(
      stored.value.transcript_turns.map(({ speaker, text, start_cs, end_cs }) => ({ speaker, text, start_cs: start_cs ?? null, end_cs: end_cs ?? null })),
      expected,
    );
    await openPatient(page, 'Jordan Editor');
    await clickText(page, '.session-card__main', 'Session 1');
    await page.waitForFunction(
      (fields) => [...document.querySelectorAll(fields)].map((f) => f.value).join('|') === 'How did the week go?|Better. I slept most nights. Mostly.|Work was hard.|My manager called twice.',
      { timeout: STATE_WAIT },
      fields,
    );
  },
  async 'the note view: a note streams in on the real model server, an edited section survives Regenerate note, Finalize locks it'(app) {
    const { page } = app;
    const PATIENT = 'Avery Montgomery-Fitzwilliam Harrington-Wellesley of Somerset Notes';
    await installNotesEngine(page);
    const session = await openMainWindow(page, async () => {
      const stored = await sessionWithTurns(page, PATIENT, [
        { speaker: 'Therapist', text: 'How have you been sleeping since we last met?', start_cs: 0, end_cs: 400 },
        { speaker: 'Client', text: 'Worse. I wake at three most nights and lie awake worrying about work.', start_cs: 400, end_cs: 1200 },
        { speaker: 'Therapist', text: 'Did you try the breathing exercise we practised?', start_cs: 1200, end_cs: 1600 },
        { speaker: 'Client', text: 'Twice. It helped a little the second time. My manager keeps adding deadlines.', start_cs: 1600, end_cs: 2500 },
        { speaker: 'Therapist', text: 'This week, keep a sleep diary and use the exercise each night before bed.', start_cs: 2500, end_cs: 3200 },
        { speaker: 'Client', text: 'Okay. I can do that, and I will talk to my manager on Monday.', start_cs: 3200, end_cs: 3900 },
      ]);
      const policy = await invokeFromPage(page, 'cmd_set_transcript_retention_policy', { policy: 'delete_after_finalized' });
      assert.equal(policy.ok, true, JSON.stringify(policy));
      return stored;
    });
    await recordEvents(page, 'notes-token');
    await recordEvents(page, 'notes-done');
    await recordEvents(page, 'notes-error');
    await recordEvents(page, 'notes-estimate');
    await openPatient(page, PATIENT);
    await clickText(page, '.session-card__main', 'Session 1');
    await page.waitForFunction(() => document.querySelectorAll('textarea[aria-label="Turn text"]').length === 6, { timeout: STATE_WAIT });
    await panelLifecycle(page, 'transcribed');
    // In a narrow window the panel covers the page area, and the long name ends in an ellipsis.
    await page.setViewport({ width: 900, height: 600 });
    await new Promise((r) => setTimeout(r, 300));
    const narrow = await page.evaluate(() => {
      const panel = document.querySelector('.recording-panel').getBoundingClientRect();
      const main = document.querySelector('.app-layout__main').getBoundingClientRect();
      const name = document.querySelector('.recording-panel__name');
      const header = document.querySelector('.recording-panel__header');
      return {
        panel: [Math.round(panel.left), Math.round(panel.right)],
        page: [Math.round(main.left), Math.round(main.right)],
        truncated: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
        headerOverflows: header.scrollWidth > header.clientWidth,
        listOverflows: [...document.querySelectorAll('.patient-list__rows')].some((l) => l.scrollWidth > l.clientWidth),
      };
    });
    assert.deepEqual(narrow, { panel: [...narrow.page], page: narrow.page, truncated: true, headerOverflows: false, listOverflows: false });
    assert.equal(narrow.page[1], 900);
    await page.setViewport({ width: 1280, height: 820 });
    await snapshotSizes(page, 'note-transcribed-editor');

    await clickText(page, 'button', 'Generate note');
    await panelLifecycle(page, 'generating');
    // The streamed text grows token by token in the panel's box, section after section, until
    // the note arrives.
    const lengths = new Set();
    let shotTaken = false;
    let firstSectionsOnly = false;
    for (let i = 0; i < 1200; i++) {
      const state = await page.evaluate(() => ({
        streamed: document.querySelector('.streamed-note')?.textContent ?? '',
        lifecycle: document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle,
        failed: (window.__e2eEvents ?? []).find((e) => e.name === 'notes-error')?.payload,
      }));
      assert.equal(state.failed, undefined, JSON.stringify(state.failed));
      if (state.lifecycle !== 'generating') break;
      if (state.streamed !== '') lengths.add(state.streamed.length);
      if (state.streamed.includes('"subjective"') && !state.streamed.includes('"plan"')) firstSectionsOnly = true;
      if (!shotTaken && state.streamed.length > 80) {
        shotTaken = true;
        await snapshot(page, 'note-generating');
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(lengths.size >= 3, `the streamed text did not grow in steps: ${[...lengths]}`);
    assert.ok(firstSectionsOnly, 'the streamed note was never seen with its first section written and its plan still to come');
    await panelLifecycle(page, 'review');
    await page.waitForFunction(() => document.querySelector('.note-editor__header h2')?.textContent === 'SOAP Note', { timeout: STATE_WAIT });
    const tokens = await page.evaluate(() => window.__e2eEvents.filter((e) => e.name === 'notes-token' && e.payload.session_id).length);
    assert.ok(tokens >= 20, `only ${tokens} tokens streamed`);
    const first = await noteSections(page);
    assert.deepEqual(Object.keys(first), ['Subjective', 'Objective', 'Assessment', 'Plan', 'Session Recap']);
    const written = ['Subjective', 'Objective', 'Assessment', 'Plan'].filter((label) => first[label] !== '');
    assert.ok(written.length >= 3, `sections written: ${JSON.stringify(first)}`);
    await snapshotSizes(page, 'note-finished');

    // An edit typed just before "Regenerate note" (keep my edits) is saved first and kept.
    const edited = 'Sleep worse this week; wakes at 3 am. Edited by the clinician.';
    await page.evaluate((text) => {
      const field = document.querySelector('section.note-section[aria-label="Subjective"] textarea');
      const prototype = Object.getPrototypeOf(field);
      Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }, edited);
    const doneBefore = await page.evaluate(() => window.__e2eEvents.filter((e) => e.name === 'notes-done').length);
    await clickText(page, 'button', 'Regenerate note');
    // The first note measured this machine's speed, so the second tells its wait from the start:
    // the back end's estimate, counted down on the progress line.
    const estimateLine = await page.waitForFunction(
      () => [...document.querySelectorAll('.generation-progress__line')]
        .map((p) => p.textContent)
        .find((t) => / — (about \d+ (s|min) left|almost done)$/.test(t)),
      { timeout: 120000 },
    );
    const shownEstimate = await estimateLine.jsonValue();
    await snapshot(page, 'note-estimate');
    const estimated = await page.evaluate(() => window.__e2eEvents.filter((e) => e.name === 'notes-estimate').at(-1)?.payload);
    assert.ok(estimated && estimated.seconds > 0 && estimated.prompt_tokens > 0, `estimate ${JSON.stringify(estimated)} shown as "${shownEstimate}"`);
    await page.waitForFunction(
      (n) => window.__e2eEvents.filter((e) => e.name === 'notes-done').length > n || window.__e2eEvents.some((e) => e.name === 'notes-error'),
      { timeout: 300000 },
      doneBefore,
    );
    const regenerated = await page.evaluate(() => window.__e2eEvents.filter((e) => e.name === 'notes-done').at(-1)?.payload);
    assert.ok(regenerated, 'the regeneration failed');
    assert.deepEqual(regenerated.kept, ['subjective'], JSON.stringify(regenerated.kept));
    await panelLifecycle(page, 'review');
    await waitForText(page, 'Regenerated. Kept your edits to Subjective.');
    assert.equal((await noteSections(page)).Subjective, edited);
    await page.waitForFunction(
      () => document.querySelector('section.note-section[aria-label="Subjective"] .note-chip')?.textContent === 'Edited by you',
      { timeout: STATE_WAIT },
    );

    // Finalize names what the retention policy deletes, locks the note and deletes the transcript.
    await clickText(page, '.note-editor__header button', 'Finalize');
    await waitForText(page, 'Finalize, lock, and delete the transcript?');
    await clickText(page, '.note-confirm button', 'Yes');
    await waitForText(page, 'Transcript deleted per your retention settings.');
    await page.waitForFunction(() => document.querySelector('.note-chip--final')?.textContent === 'Finalized', { timeout: STATE_WAIT });
    assert.equal(await page.evaluate(() => document.querySelectorAll('.note-sections textarea').length), 0);
    assert.equal((await noteSections(page)).Subjective, edited);
    await snapshotSizes(page, 'note-finalized');
    const stored = await invokeFromPage(page, 'get_session', { id: session.id });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.equal(stored.value.status, 'finalized');
    assert.equal(stored.value.note_subjective, edited);
    assert.ok(!stored.value.transcript, 'the transcript outlived the finalize');
    assert.ok(!stored.value.transcript_turns?.length, 'the turns outlived the finalize');
  },
  async 'the settings page: the audio device list shows the sound server\'s sources and the choice survives a restart'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the audio device case needs the private sound server of scripts/test.sh');
    // A second microphone on the rig, so that choosing one is not choosing the default.
    const loaded = spawnSync('pactl', ['load-module', 'module-remap-source', 'source_name=rigmic2', 'master=speakers.monitor', 'source_properties=device.description=SecondRigMic'], { encoding: 'utf8' });
    assert.equal(loaded.status, 0, loaded.stderr);
    try {
      let { page } = app;
      await openMainWindow(page);
      await clickText(page, 'a', 'Settings');
      await clickText(page, '.settings-nav button', 'Recording');
      await page.waitForFunction(() => document.querySelector('[data-testid=audio-device-in-use]')?.textContent === 'RigMicrophone', { timeout: STATE_WAIT });
      await clickText(page, 'button', 'Change device');
      const rows = () => page.evaluate(() => [...document.querySelectorAll('[aria-label="Audio input device"] [role=radio]')].map((r) => [r.querySelector('.choice-row__label').textContent, r.getAttribute('aria-checked')]));
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Audio input device"] [role=radio]').length >= 3, { timeout: STATE_WAIT });
      const listed = await rows();
      assert.deepEqual(listed[0], ['System Default', 'true']);
      assert.ok(listed.some(([name]) => name === 'RigMicrophone'), JSON.stringify(listed));
      assert.ok(listed.some(([name]) => name === 'SecondRigMic'), JSON.stringify(listed));
      await snapshotSizes(page, 'settings-recording-devices');
      await clickText(page, '[aria-label="Audio input device"] [role=radio]', 'SecondRigMic');
      await page.waitForFunction(
        () => [...document.querySelectorAll('[aria-label="Audio input device"] [role=radio][aria-checked=true]')].map((r) => r.querySelector('.choice-row__label').textContent).join() === 'SecondRigMic',
        { timeout: STATE_WAIT },
      );

      page = await app.restart();
      assert.deepEqual(await invokeFromPage(page, 'cmd_get_audio_device'), { ok: true, value: 'SecondRigMic' });
      await waitForText(page, '+ New');
      await clickText(page, 'a', 'Settings');
      await clickText(page, '.settings-nav button', 'Recording');
      await page.waitForFunction(() => document.querySelector('[data-testid=audio-device-in-use]')?.textContent === 'SecondRigMic', { timeout: STATE_WAIT });
    } finally {
      spawnSync('pactl', ['unload-module', loaded.stdout.trim()]);
    }
  },
  async 'the settings page: the diagnostics switch writes and removes its marker, and usage events can be turned off'(app) {
    const { page } = app;
    await openMainWindow(page);
    const marker = join(app.env.XDG_DATA_HOME, 'com.tessarine.notes', '.diagnostics_disabled');
    assert.equal(existsSync(marker), false);
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Privacy & Security');
    const toggle = 'button[role=switch][aria-label="Toggle diagnostic logging"]';
    await page.waitForSelector(`${toggle}[aria-checked=true]:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, toggle);
    await page.waitForSelector(`${toggle}[aria-checked=false]`, { timeout: STATE_WAIT });
    await waitForText(page, 'Quit and relaunch Tessarine for the change to take effect.');
    assert.equal(existsSync(marker), true);
    await page.waitForSelector(`${toggle}:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, toggle);
    await page.waitForSelector(`${toggle}[aria-checked=true]`, { timeout: STATE_WAIT });
    assert.equal(existsSync(marker), false);

    const usage = 'button[role=switch][aria-label="Toggle product usage events"]';
    await page.waitForSelector(`${usage}[aria-checked=true]:not([disabled])`, { timeout: STATE_WAIT });
    await clickEnabled(page, usage);
    await page.waitForSelector(`${usage}[aria-checked=false]`, { timeout: STATE_WAIT });
    assert.deepEqual(await invokeFromPage(page, 'cmd_telemetry_enabled'), { ok: true, value: false });
    await page.evaluate(() => document.querySelector('[aria-label="Diagnostics"]')?.scrollIntoView({ block: 'start' }));
    await snapshotSizes(page, 'settings-privacy-diagnostics', '[aria-label="Product Usage Events"]');
  },
  async 'the settings page: app lock turned on asks for the password on the next start'(app) {
    // A PAM service of the case's own that accepts one password, so no real account is involved.
    const pam = join(app.home, 'pam');
    mkdirSync(pam, { recursive: true });
    const check = join(pam, 'check-password.sh');
    writeFileSync(check, '#!/bin/sh\n[ "$(tr -d \'\\000\')" = "rig-password" ]\n', { mode: 0o755 });
    // pam_exec reports a failing check as a system error; the deny after it makes a wrong
    // password the plain refusal a real password module gives.
    writeFileSync(
      join(pam, 'tessarine'),
      `auth [success=1 default=ignore] pam_exec.so expose_authtok quiet ${check}\nauth requisite pam_deny.so\nauth required pam_permit.so\naccount required pam_permit.so\n`,
    );
    let { page } = app;
    await openMainWindow(page);
    assert.deepEqual(await invokeFromPage(page, 'cmd_check_auth_availability'), { ok: true, value: true });
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Privacy & Security');
    const lock = 'button[role=switch][aria-label="Lock on launch and screen sleep"]';
    await page.waitForSelector(`${lock}[aria-checked=false]:not([disabled])`, { timeout: STATE_WAIT });
    // Turning the lock on asks for the password at once.
    answerDialogs(app, 'rig-password');
    await clickEnabled(page, lock);
    await page.waitForSelector(`${lock}[aria-checked=true]`, { timeout: STATE_WAIT });
    await page.waitForFunction(() => !document.querySelector('.lock-screen'), { timeout: STATE_WAIT });
    assert.deepEqual(await invokeFromPage(page, 'cmd_get_app_lock_enabled'), { ok: true, value: true });

    // The next start is locked; a cancelled prompt and a wrong password keep it so.
    answerDialogs(app);
    page = await app.restart();
    await page.waitForSelector('.lock-screen', { timeout: STATE_WAIT });
    await waitForText(page, 'Tessarine is locked');
    await page.waitForFunction(() => document.querySelector('.lock-screen button')?.textContent === 'Unlock', { timeout: STATE_WAIT });
    await snapshotSizes(page, 'app-lock-locked');
    answerDialogs(app, 'not-the-password');
    await page.click('.lock-screen button');
    await page.waitForFunction(
      () =>
        document.querySelector('.lock-screen [role=alert]')?.textContent ===
        'That password was not accepted. Enter the password you sign in to this computer with.',
      { timeout: STATE_WAIT },
    );
    assert.ok(await page.$('.lock-screen'));
    await snapshotSizes(page, 'app-lock-wrong-password');
    answerDialogs(app, 'rig-password');
    await page.click('.lock-screen button');
    await page.waitForFunction(() => !document.querySelector('.lock-screen'), { timeout: STATE_WAIT });
    await waitForText(page, '+ New');
  },

  // A therapist's first day, looked at in both window sizes: the practice named, the word
  // "patient" chosen, two patients, a recorded session paused and resumed and its transcript,
  // a SOAP and a DAP note finalized and unlocked, every export, privacy mode, help and settings.
  // (The set-up's own steps and the lock have cases of their own, which take their pictures.)
  async 'a first day in the window: a recorded session, its transcript, a SOAP and a DAP note, every export, privacy, help and settings'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
    const { page, home } = app;
    installTinySpeechModel(app);
    const PRACTICE = 'Willow Creek Counseling Collective';
    const shot = (name, scrollTo) => snapshotSizes(page, `day-${name}`, scrollTo);
    const second = await openMainWindow(page, async () => {
      for (const [key, value] of [['practice_name', PRACTICE], ['terminology', 'patient']]) {
        assert.equal((await invokeFromPage(page, 'cmd_set_config', { key, value })).ok, true, key);
      }
      return createPatient(page, { name: 'Sam Lee', dob: '1988-03-14' });
    });
    // The practice's name has room for its two lines beside the logo: it is shown whole.
    const title = await page.evaluate(() => {
      const t = document.querySelector('.sidebar__title');
      return { text: t.textContent, cut: t.scrollHeight > t.clientHeight + 1 || t.scrollWidth > t.clientWidth + 1 };
    });
    assert.deepEqual(title, { text: PRACTICE, cut: false });
    await shot('1-practice-name');

    // The first patient through the form, in the practice's word.
    await openNewPatientForm(page);
    await page.type('#patient-name', 'Riley Day');
    await shot('2-new-patient');
    assert.deepEqual(await clientWordingsShown(page), []);
    await clickMatching(page, 'button', /^Create (client|patient)$/);
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Riley Day', { timeout: STATE_WAIT });
    const riley = (await invokeFromPage(page, 'list_patients', { includeArchived: false })).value.find((p) => p.name === 'Riley Day');
    // A patient without sessions opens with their settings shown.
    await page.waitForSelector('#settings-heading button[aria-expanded=true]', { timeout: STATE_WAIT });
    await waitForText(page, 'Psychodynamic');
    await shot('3-patient-settings');
    assert.deepEqual(await clientWordingsShown(page), []);

    // A recorded session with a pause, its waits after Stop, and the panel put aside at 900x600
    // while its transcript is made.
    await openPatient(page, 'Riley Day');
    await recordEvents(page, 'transcription-done');
    await clickText(page, 'button', 'Start New Session');
    await panelLifecycle(page, 'ready');
    await page.click('.recording-panel .record-button');
    await panelLifecycle(page, 'recording');
    for (const line of SESSION_SCRIPT.slice(0, 4)) await speakAsync(home, line);
    await shot('4-panel-recording');
    await clickText(page, '.recording-panel button', 'Pause');
    await panelLifecycle(page, 'paused');
    await shot('5-panel-paused');
    await clickText(page, '.recording-panel button', 'Resume');
    await panelLifecycle(page, 'recording');
    for (const line of SESSION_SCRIPT.slice(4, 7)) await speakAsync(home, line);
    await clickText(page, '.recording-panel button', 'Stop');
    await page.waitForFunction(
      () => ['transcribing', 'transcribed'].includes(document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle),
      { timeout: STATE_WAIT },
    );
    await shot('6-panel-after-stop');
    await page.setViewport({ width: 900, height: 600 });
    const jobRunning = await page.evaluate(() => document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle === 'transcribing');
    await putPanelAway(page);
    assert.equal(await settingsReached(page), true, 'the settings page is hidden behind the panel at 900x600 during the transcription');
    await snapshot(page, 'day-7-panel-hidden-settings-900x600');
    if (process.env.E2E_VERBOSE) console.log(`the panel was put away ${jobRunning ? 'during' : 'after'} the transcription`);
    await page.setViewport({ width: 1280, height: 820 });
    await openPatient(page, 'Riley Day');
    await page.waitForSelector('.session-card', { timeout: STATE_WAIT });
    await shot('8-session-card-during-job', '#sessions-heading');
    await page.waitForFunction(() => (window.__e2eEvents ?? []).some((e) => e.name === 'transcription-done'), { timeout: 180000 });
    const [recorded] = (await invokeFromPage(page, 'list_sessions', { patientId: riley.id })).value;
    assert.ok(recorded.duration_sec >= 5, JSON.stringify(recorded));

    // The transcript editor on the recorded session: the speaker menu of the last turn shows
    // every choice, in the practice's word.
    await page.click(`.session-card[data-session-id="${recorded.id}"] .session-card__main`);
    await page.waitForSelector('textarea[aria-label="Turn text"]', { timeout: STATE_WAIT });
    const turns = await page.evaluate(() => document.querySelectorAll('button[title="Change speaker"]').length);
    assert.ok(turns >= 1, 'no turns to label');
    for (const [width, height] of WINDOW_SIZES) {
      await page.setViewport({ width, height });
      await page.evaluate(() => {
        const buttons = document.querySelectorAll('button[title="Change speaker"]');
        buttons[buttons.length - 1].scrollIntoView({ block: 'center' });
        buttons[buttons.length - 1].click();
      });
      await page.waitForSelector('[role=menuitemradio]', { timeout: STATE_WAIT });
      const menu = await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const options = [...document.querySelectorAll('[role=menuitemradio]')];
        return {
          labels: options.map((o) => o.textContent.trim()),
          hidden: options
            .filter((o) => {
              const box = o.getBoundingClientRect();
              const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              return !hit || !o.contains(hit);
            })
            .map((o) => o.textContent.trim()),
        };
      });
      await snapshot(page, `day-9-speaker-menu-${width}x${height}`);
      assert.deepEqual(menu.hidden, [], `${width}x${height}: options cut off of ${JSON.stringify(menu.labels)}`);
      assert.ok(menu.labels.some((l) => l.startsWith('Patient')) && !menu.labels.some((l) => l.startsWith('Client')), JSON.stringify(menu.labels));
      // The chip closes its menu again.
      await page.evaluate(() => [...document.querySelectorAll('button[title="Change speaker"]')].at(-1).click());
      await page.waitForFunction(() => !document.querySelector('[role=menuitemradio]'), { timeout: STATE_WAIT });
    }
    await page.setViewport({ width: 1280, height: 820 });
    const transcriptFile = join(home, 'riley transcript.txt');
    await answerNextFileDialog(app, 'save', transcriptFile);
    await clickMatching(page, '.recording-panel button', /^Export$/);
    await waitForText(page, 'Transcript saved.');
    assert.equal(statSync(transcriptFile).mode & 0o777, 0o600);
    assert.ok(readFileSync(transcriptFile, 'utf8').includes('Patient'), 'the transcript export does not use the practice word');
    await shot('10-transcript-exported');

    // A SOAP note on the recorded session, finalized (the strip and the chip agree) and unlocked.
    await saveNote(page, recorded.id, 'soap', {
      subjective: 'Reports heavy evenings at home and an argument with her sister about money.',
      objective: 'Calm, engaged, good eye contact.',
      assessment: 'Low mood linked to family conflict; uses walking to calm down.',
      plan: 'Keep a journal by the bed; practise slow breathing nightly; meet next week.',
      recap: 'Talked about the sister, the river walk and sleep.',
    });
    await putPanelAway(page);
    await page.click(`.session-card[data-session-id="${recorded.id}"] .session-card__main`);
    await page.waitForFunction(() => document.querySelector('.note-editor__header h2')?.textContent === 'SOAP Note', { timeout: STATE_WAIT });
    await shot('11-note-soap');
    await clickText(page, '.note-editor__header button', 'Finalize');
    await page.waitForSelector('.note-confirm', { timeout: STATE_WAIT });
    await clickText(page, '.note-confirm button', 'Yes');
    await page.waitForFunction(() => document.querySelector('.note-chip--final')?.textContent === 'Finalized', { timeout: STATE_WAIT });
    await shot('12-note-finalized');
    const strip = await page.evaluate(() => document.querySelector('.recording-panel .status-strip')?.innerText ?? '');
    assert.ok(!strip.includes('Review'), `the status strip says "${strip}" beside the Finalized chip`);
    await clickText(page, '.note-editor__header button', 'Unlock');
    await clickText(page, '.note-confirm button', 'Yes');
    await page.waitForFunction(() => [...document.querySelectorAll('.note-editor__header button')].some((b) => b.textContent === 'Finalize'), { timeout: STATE_WAIT });
    await shot('13-note-unlocked');
    assert.equal((await invokeFromPage(page, 'get_session', { id: recorded.id })).value.status !== 'finalized', true);

    // Every export of the patient page: the note's PDF and text, and the sessions' CSV.
    await putPanelAway(page);
    const { text: noteText } = await exportNoteFiles(app, recorded.id, join(home, 'riley.pdf'), join(home, 'riley.txt'), 'day-14-export-missing');
    assert.ok(noteText.includes('Patient: Riley Day') && !noteText.includes('Client:'), `the text export's header: ${JSON.stringify(noteText.slice(0, 120))}`);
    const csvFile = join(home, 'riley.csv');
    await answerNextFileDialog(app, 'save', csvFile);
    await clickText(page, 'button', 'Export CSV');
    await waitForText(page, 'Sessions saved as CSV.');
    assert.equal(statSync(csvFile).mode & 0o777, 0o600);
    await shot('15-exports-done', '#sessions-heading');

    // The second patient's note in DAP, and what privacy mode shows of them.
    assert.equal((await invokeFromPage(page, 'cmd_set_patient_note_format', { patientId: second.id, format: 'dap' })).ok, true);
    const typed = await typedSession(page, second.id, 'Patient described a calmer week and fewer arguments at home.');
    await saveNote(page, typed.id, 'dap', {
      subjective: 'Described a calmer week with fewer arguments at home; sleeping six hours.',
      assessment: 'Improving mood; coping skills in use.',
      plan: 'Continue the sleep diary; review in two weeks.',
    });
    await openPatient(page, 'Sam Lee');
    await page.click(`.session-card[data-session-id="${typed.id}"] .session-card__main`);
    await page.waitForFunction(() => document.querySelector('.note-editor__header h2')?.textContent === 'DAP Note', { timeout: STATE_WAIT });
    assert.deepEqual(Object.keys(await noteSections(page)).slice(0, 3), ['Data', 'Assessment', 'Plan']);
    await shot('16-note-dap');
    await putPanelAway(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('P');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'S.L.', { timeout: STATE_WAIT });
    const shown = await page.evaluate(() => document.body.innerText);
    assert.ok(!shown.includes('Sam Lee') && !shown.includes('1988') && !shown.includes('Mar 14'), 'privacy mode shows the name or the date of birth');
    await shot('17-privacy-patient');
    await page.click(`li[data-session-id="${typed.id}"] button[aria-label="Manage session data"]`);
    await clickText(page, '.note-export-actions button', 'Export Text');
    await waitForText(page, 'Export note as text');
    const dialogText = await page.evaluate(() => document.querySelector('[role=dialog]')?.innerText ?? '');
    assert.ok(!dialogText.includes('..'), `the dialog reads: ${dialogText}`);
    await shot('18-privacy-export-dialog');
    await clickText(page, '[role=dialog] button', 'Cancel');
    assert.equal((await invokeFromPage(page, 'cmd_set_privacy_mode', { enabled: false })).ok, true);

    // Help: the card on hover, then the notice of a browser that cannot be opened, one at a time.
    await page.hover('.help-button');
    await page.waitForSelector('.help-button__card', { timeout: STATE_WAIT });
    await shot('19-help-card');
    await page.click('button[aria-label="Get help"]');
    await page.waitForSelector('.help-notice', { timeout: STATE_WAIT });
    const help = await page.evaluate(() => ({ card: !!document.querySelector('.help-button__card'), notice: document.querySelector('.help-notice').innerText }));
    await shot('20-help-notice');
    assert.equal(help.card, false, 'the help card and the notice stack on each other');
    assert.ok(!/could be opened[\s\S]*could be opened/.test(help.notice), `the reason is said twice: ${help.notice}`);

    // Settings in the practice's word: the notes tab and the recording tab's speaker separation.
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__e2eChannel !== undefined, { timeout: STATE_WAIT });
    await clickText(page, 'a', 'Settings');
    await clickText(page, '.settings-nav button', 'Notes');
    await waitForText(page, 'Standard: ');
    await shot('21-settings-notes');
    assert.deepEqual(await clientWordingsShown(page), []);
    await clickText(page, '.settings-nav button', 'Recording');
    await page.waitForFunction(() => document.body.innerText.includes('Speaker-separation model') && !document.body.innerText.includes('Checking…'), { timeout: STATE_WAIT });
    await page.evaluate(() => [...document.querySelectorAll('.settings-content h2')].find((h) => /speaker separation/i.test(h.textContent))?.scrollIntoView({ block: 'start' }));
    await snapshot(page, 'day-22-settings-speaker-separation-1280x820');
    await page.setViewport({ width: 900, height: 600 });
    await page.evaluate(() => [...document.querySelectorAll('.settings-content h2')].find((h) => /speaker separation/i.test(h.textContent))?.scrollIntoView({ block: 'start' }));
    await snapshot(page, 'day-22-settings-speaker-separation-900x600');
    await page.setViewport({ width: 1280, height: 820 });
  },

  // Quit while the transcript is being made, during the recording and right after its Stop:
  // the application ends within the quit's bound, and the next start finds the recording sealed
  // on its session with the text that was shown.
  async 'quit during a transcription ends within seconds and keeps the transcript and the recording'(app) {
    installTinySpeechModel(app);
    const QUIT_BOUND_MS = 8000;
    let page = app.page;
    const outcomes = [];
    for (const moment of [{ name: 'while recording' }, { name: 'right after Stop', stop: true }]) {
      const where = `quit ${moment.name}`;
      await recordEvents(page, 'transcription-segment');
      const id = await startRecording(page);
      await pause(500);
      for (const line of SESSION_SCRIPT.slice(0, 5)) speak(app.home, line);
      await page.waitForFunction(
        (id) => (window.__e2eEvents ?? []).some((e) => e.name === 'transcription-segment' && e.payload.session_id === id),
        { timeout: STATE_WAIT },
        id,
      );
      if (moment.stop) {
        speak(app.home, SESSION_SCRIPT[5]);
        const stopped = await invokeFromPage(page, 'cmd_stop_recording');
        assert.equal(stopped.ok, true, `${where}: ${JSON.stringify(stopped)}`);
      }
      const seen = await page.evaluate(
        (id) => window.__e2eEvents.filter((e) => e.name === 'transcription-segment' && e.payload.session_id === id).map((e) => e.payload.text),
        id,
      );
      const exited = new Promise((r) => (app.child.exitCode !== null ? r() : app.child.once('exit', r)));
      const quitAt = Date.now();
      // A quick quit can close the page before the send has returned: that is the quit itself.
      await sendFromPage(page, 'shell_exit', { code: 0 }).catch((error) => {
        if (!/Target closed|Session closed/.test(String(error))) throw error;
      });
      await Promise.race([exited, pause(60000)]);
      const took = Date.now() - quitAt;
      assert.notEqual(app.child.exitCode, null, `${where}: still running a minute after the quit`);
      assert.ok(took <= QUIT_BOUND_MS, `${where}: the quit took ${took} ms`);
      assertNoPlainAudio(app);
      page = await app.restart();
      const session = (await invokeFromPage(page, 'get_session', { id })).value;
      assert.ok(['recorded', 'transcribed'].includes(session?.status), `${where}: ${JSON.stringify(session)}`);
      assert.equal(headOf(join(app.home, 'data', 'com.tessarine.notes', session.audio_path), 8).toString('latin1'), 'TESS_AU2', where);
      assertLiveTextKept(where, session, seen);
      outcomes.push(`${where}: ended in ${took} ms, ${session.status}, ${seen.length} live line(s) kept`);
    }
    if (process.env.E2E_VERBOSE) console.log(outcomes.join('\n'));
  },

  // Fifteen seconds of a silent microphone bring the warning; it says nothing while paused, and
  // a tone on the microphone clears it.
  async 'the microphone warning comes with silence, keeps quiet while paused and clears when the level comes back'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
    const { page } = app;
    await openMainWindow(page, () => createPatient(page, { name: 'Riley Quiet' }));
    await openPatient(page, 'Riley Quiet');
    await clickText(page, 'button', 'Start New Session');
    await panelLifecycle(page, 'ready');
    await page.click('.recording-panel .record-button');
    await panelLifecycle(page, 'recording');
    const warning = () => page.evaluate(() => document.querySelector('.recording-panel')?.innerText.includes('barely picking anything up') ?? false);
    await page.waitForFunction(() => document.querySelector('.recording-panel')?.innerText.includes('barely picking anything up'), { timeout: 60000 });
    await snapshotSizes(page, 'mic-warning-shown');
    await clickText(page, '.recording-panel button', 'Pause');
    await panelLifecycle(page, 'paused');
    assert.equal(await warning(), false, 'the warning speaks of recording while paused');
    await clickText(page, '.recording-panel button', 'Resume');
    await panelLifecycle(page, 'recording');
    const tone = playInto('micfeed', toneWav(app.home, 4));
    await page.waitForFunction(() => !document.querySelector('.recording-panel')?.innerText.includes('barely picking anything up'), { timeout: STATE_WAIT });
    const lit = await page.evaluate(() => Number(document.querySelector('.level-meter')?.dataset.lit ?? 0));
    await snapshotSizes(page, 'mic-warning-cleared');
    await tone;
    assert.ok(lit > 0, 'the meter was dark when the warning cleared');
    await clickText(page, '.recording-panel button', 'Stop');
  },

  // A tone plays from the moment the start command is sent; the stop comes right after the clock
  // turns a whole second, so the stored duration is the length of the stored audio, read back
  // from the sealed file, to a tenth of a second.
  async 'a recording of a tone stores as much audio as its duration says'(app) {
    assert.ok(process.env.PULSE_SERVER, 'the recording cases need the private sound server of scripts/test.sh');
    const { page } = app;
    const patient = await createPatient(page, { name: 'Riley Tone' });
    const tone = playInto('micfeed', toneWav(app.home, 12));
    const sent = Date.now();
    const started = await invokeFromPage(page, 'cmd_start_recording', { patientId: patient.id, sessionType: 'individual', numSpeakers: 2, sessionSetting: 'in-person' });
    const answered = Date.now();
    assert.equal(started.ok, true, JSON.stringify(started));
    // Stop as soon as the clock reads five whole seconds.
    let elapsed = 0;
    while (elapsed < 5) elapsed = (await invokeFromPage(page, 'cmd_get_recording_elapsed')).value ?? 0;
    const stopping = Date.now();
    const stopped = await invokeFromPage(page, 'cmd_stop_recording');
    const run = { started, stopped, startMs: answered - sent, recordedMs: stopping - answered };
    await tone;
    assert.equal(run.stopped.ok, true, JSON.stringify(run.stopped));
    const session = run.stopped.value.session;
    const dataDir = join(app.home, 'data', 'com.tessarine.notes');
    const { plain, complete } = openSealedRecording(join(dataDir, session.audio_path), dataKey(dataDir));
    assert.equal(complete, true, 'the stored recording was not finished');
    const stored = fragmentedAudioSeconds(plain);
    if (process.env.E2E_VERBOSE) {
      console.log(`start answered in ${Math.round(run.startMs)} ms; ${run.recordedMs.toFixed(0)} ms from its answer to the stop; ${stored.toFixed(3)} s stored; duration_sec ${session.duration_sec}`);
    }
    assert.ok(Math.abs(stored - session.duration_sec) <= 0.1, `${stored.toFixed(3)} s of audio stored for a duration of ${session.duration_sec} s`);
  },

  // The app built for the update rig asks its loopback peer: the signed release is offered with
  // its notes; a package that does not match its signature is refused before anything else.
  'update check offers a signed release and refuses a tampered package': Object.assign(
    async (app, rig) => {
      const { page } = app;
      await openMainWindow(page);
      await waitForText(page, 'Tessarine 1.5.0 is here');
      await waitForText(page, '+ 2 more — full notes in Settings after updating');
      await snapshot(page, 'update-prompt');
      // The automatic check says nothing when it is done: the strip goes.
      await page.waitForFunction(() => document.querySelector('.network-strip') === null, { timeout: STATE_WAIT });
      const checked = await invokeFromPage(page, 'shell_update_check', { headers: {} });
      assert.equal(checked.ok, true, JSON.stringify(checked));
      assert.equal(checked.value.version, '1.5.0');
      assert.equal(checked.value.currentVersion, '1.4.0');

      // The signed package passes its check; this build's folder is no installation, so the
      // install stops there and nothing of the build is replaced.
      const signed = await invokeFromPage(page, 'shell_update_download_and_install', { version: '1.5.0' });
      assert.deepEqual(signed, {
        ok: false,
        value: 'This copy of Tessarine was not set up by its installer, so it cannot update itself.',
      });

      rig.state.tampered = true;
      const refused = await invokeFromPage(page, 'shell_update_download_and_install', { version: '1.5.0' });
      assert.deepEqual(refused, { ok: false, value: "The update's signature does not match its package." });
      // Through the prompt: the failure is said and nothing restarts.
      await clickText(page, 'button', 'Update now');
      await waitForText(page, 'Update failed — please quit and reopen Tessarine to try again.');
      await snapshot(page, 'update-failed');
      // "Later" leaves the banner at the top, which keeps saying that the install failed.
      await clickText(page, 'button', 'Later');
      await page.waitForFunction(
        () => document.querySelector('.update-banner')?.textContent === 'Update failed — please quit and reopen Tessarine to try again.',
        { timeout: STATE_WAIT },
      );
      await snapshot(page, 'update-banner');
      assert.equal(app.child.exitCode, null);
      assert.ok(rig.state.requests.filter((r) => r.path === '/package.tar.gz').length >= 3);
    },
    { rig: (root) => import('./update_rig.mjs').then((m) => m.startUpdateRig(root)) },
  ),

  // Run from a folder laid out as the installer does, the signed release replaces the folder's
  // files and the application starts again from it.
  'update installs a signed release into the installation and relaunches': Object.assign(
    async (app, rig) => {
      const { page } = app;
      await openMainWindow(page);
      await waitForText(page, 'Tessarine 1.5.0 is here');
      const exited = new Promise((resolve) => (app.child.exitCode !== null ? resolve() : app.child.once('exit', resolve)));
      await clickText(page, 'button', 'Update now');
      await waitForText(page, 'Installing — restarts when done…').catch(() => undefined);
      await Promise.race([exited, pause(60000)]);
      assert.notEqual(app.child.exitCode, null, 'the application did not end for its relaunch');
      const relaunched = join(app.home, 'relaunched');
      for (let i = 0; i < 100 && !existsSync(relaunched); i++) await pause(100);
      assert.equal(readFileSync(relaunched, 'utf8'), '1.5.0\n');
      assert.deepEqual(readdirSync(rig.installation).sort(), ['release.txt', 'tessarine', 'tessarine-installation', 'tessarine-pdf-text']);
      // Nothing of the former installation or the download stays beside it.
      assert.deepEqual(readdirSync(join(rig.installation, '..')), ['Tessarine']);
    },
    { rig: (root) => import('./update_rig.mjs').then((m) => m.startUpdateRig(root, { installed: true })) },
  ),
};
