// End-to-end cases: The first run: the agreement, onboarding and its downloads, the encrypted store.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invokeFromPage, recordEvents, STATE_WAIT, snapshot, openNewPatientForm, clickText, waitForText, onboardingDriver, onboardToDownloads, onboardFromPrivacy } from '../helpers.mjs';

export const tests = {
  async 'a first run from an empty home leads through every onboarding step and installs the models'(app) {
    const { page } = app;
    for (const name of ['whisper-download-progress', 'llama-setup-progress']) await recordEvents(page, name);
    const newcomer = onboardingDriver(page, 'onboarding');
    await onboardToDownloads(page, newcomer);
    await page.waitForFunction(() => document.body.innerText.includes('Your device is ready') || document.querySelector('.device-setup-row--error'), {
      timeout: 300000,
    });
    const failed = await page.evaluate(() => document.querySelector('.device-setup-row--error')?.textContent ?? null);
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
      [...document.querySelectorAll('.device-setup-row')].find((row) => row.querySelector('.device-setup-row__title')?.textContent === 'Speaker separation')?.innerText,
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
          [...document.querySelectorAll('.device-setup-row')]
            .filter((row) => row.querySelector('.device-setup-row__title')?.textContent === title)
            .map((row) => ({ state: row.dataset.state, text: row.innerText }))[0] ?? null,
        title,
      );
    const parts = ['Transcription', 'Note generation', 'Speaker separation'];
    for (const [i, title] of parts.entries()) {
      // The chain stops at the failed part: it offers Retry and Skip, and Continue stays off.
      await page.waitForFunction(
        (title) =>
          [...document.querySelectorAll('.device-setup-row--error')].some(
            (row) => row.querySelector('.device-setup-row__title')?.textContent === title,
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
        const row = [...document.querySelectorAll('.device-setup-row--error')].find(
          (r) => r.querySelector('.device-setup-row__title')?.textContent === title,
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
};
