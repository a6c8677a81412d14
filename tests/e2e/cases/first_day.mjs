// End-to-end cases: A first day in the window, from the agreement through every screen.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { invokeFromPage, recordEvents, pause, STATE_WAIT, installTinySpeechModel, SESSION_SCRIPT, snapshot, WINDOW_SIZES, snapshotSizes, answerNextFileDialog, openNewPatientForm, clickText, waitForText, openMainWindow, createPatient, typedSession, openPatient, speakAsync, panelLifecycle, noteSections, clickMatching, settingsReached, putPanelAway, exportNoteFiles, clientWordingsShown, saveNote } from '../helpers.mjs';

export const tests = {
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
    assert.ok(noteText.includes('Client: Riley Day') && !noteText.includes('Patient:'), `the text export's header: ${JSON.stringify(noteText.slice(0, 120))}`);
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
};
