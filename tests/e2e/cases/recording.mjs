// End-to-end cases: Recording through the sound rig: the session panel, the far end, crashes, kills and quit.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync, watch, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { dataKey, fragmentedAudioSeconds, openSealedRecording } from '../recording_file.mjs';
import { invokeFromPage, recordEvents, waitForEvent, sendFromPage, pickedFilePath, writeNoiseWav, filesBelow, headOf, pause, STATE_WAIT, speak, recordingsFolder, assertNoPlainAudio, installTinySpeechModel, SESSION_SCRIPT, SESSION_SCRIPT_CONTINUED, words, wordErrorRate, startRecording, snapshot, WINDOW_SIZES, snapshotSizes, clickText, waitForText, openMainWindow, createPatient, openPatient, speakAsync, setField, panelLifecycle, panelElapsed, settingsReached, assertLiveTextKept, toneWav, playInto } from '../helpers.mjs';

export const tests = {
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
};
