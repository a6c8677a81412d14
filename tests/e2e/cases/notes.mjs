// End-to-end cases: The transcript editor and the note view on the real model server.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startNotesPeerRig } from '../notes_peer_rig.mjs';
import { invokeFromPage, recordEvents, STATE_WAIT, snapshot, snapshotSizes, clickText, waitForText, openMainWindow, sessionWithTurns, openPatient, panelLifecycle, installNotesEngine, noteSections } from '../helpers.mjs';

export const tests = {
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
        labels: [...document.querySelectorAll('.streamed-note__label')].map((l) => l.textContent),
        lifecycle: document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle,
        failed: (window.__e2eEvents ?? []).find((e) => e.name === 'notes-error')?.payload,
      }));
      assert.equal(state.failed, undefined, JSON.stringify(state.failed));
      if (state.lifecycle !== 'generating') break;
      // The sections as they fill, never the answer's own format.
      assert.ok(!/"subjective"|\{\s*"/.test(state.streamed), `wire text on screen: ${state.streamed.slice(0, 200)}`);
      if (state.streamed !== '') lengths.add(state.streamed.length);
      if (state.labels.includes('Subjective') && !state.labels.includes('Plan')) firstSectionsOnly = true;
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

  // The notes server is the scripted peer: a first note measures this machine's pace; the second
  // runs to its token cap, is asked for again, and comes back with a script tag as its plan and a
  // bare time stamp as its subjective.
  'the note wait: said again when the answer runs long and on its retry, true at its last saying; no wire text; markup and a time stamp are failed fields': Object.assign(
    async (app, rig) => {
      const { page } = app;
      const SCRIPT_TAG = '<script src=\\"https://cdn.example/x.js\\"></script>';
      const note = (subjective, plan) =>
        `{"subjective": "${subjective}", "objective": "Alert, tired, speech normal in rate.", ` +
        `"assessment": "Sleep worse with work stress; no safety concerns raised.", "plan": "${plan}", ` +
        `"session_recap": "- Poor sleep from work stress\\n- Breathing exercise helped a little\\n- Sleep diary this week"}`;
      const padded = (text) => `${text} ${'She described the week in detail and how the nights went. '.repeat(14)}`.trim();
      // Answer pieces as the peer cuts them, to give the retry the calibration's length.
      const pieces = (text) => [...text.matchAll(/\S{1,6}\s*|\s+/g)].length;
      const calibration = note(padded('Reports waking at three most nights and worrying about work.'), padded('Keep a sleep diary; breathing exercise nightly.'));
      let objective = 'Alert, tired, speech normal in rate.';
      while (pieces(note('00:12:34', SCRIPT_TAG).replace('Alert, tired, speech normal in rate.', objective)) < pieces(calibration)) {
        objective += ' Sat still, spoke quietly, kept good eye contact.';
      }
      const retry = note('00:12:34', SCRIPT_TAG).replace('Alert, tired, speech normal in rate.', objective);
      const RATE = 60;
      rig.script({ context: 8192, rate: RATE, promptRate: 5000, replies: [{ content: calibration }] });
      rig.install(app);
      await installNotesEngine(page);
      const turns = [
        { speaker: 'Therapist', text: 'How have you been sleeping?', start_cs: 0, end_cs: 300 },
        { speaker: 'Client', text: 'Badly. I wake at three and worry about work.', start_cs: 300, end_cs: 900 },
        { speaker: 'Therapist', text: 'Keep a sleep diary this week, and use the breathing exercise.', start_cs: 900, end_cs: 1500 },
      ];
      await openMainWindow(page, async () => {
        await sessionWithTurns(page, 'Quinn Peer', turns);
      });
      await page.evaluate(() => {
        window.__waits = [];
        window.__e2eChannel.event.connect((name, payload) => {
          if (name.startsWith('notes-') && name !== 'notes-token') window.__waits.push({ name, at: Date.now(), payload: JSON.parse(payload) });
        });
      });
      await openPatient(page, 'Quinn Peer');
      await clickText(page, '.session-card__main', 'Session 1');
      await panelLifecycle(page, 'transcribed');
      await clickText(page, 'button', 'Generate note');
      await panelLifecycle(page, 'review');
      assert.ok(!(await page.evaluate(() => window.__waits.some((w) => w.name === 'notes-error'))), 'the calibration note failed');

      // The second session, and the run whose plan changes twice.
      await page.evaluate(() => (window.__waits = []));
      rig.script({
        context: 8192,
        rate: RATE,
        promptRate: 5000,
        replies: [{ prefix: '{"subjective": "', toCap: 'and then she talked about the week again ' }, { content: retry }],
      });
      const stored = await sessionWithTurns(page, 'Rowan Peer', turns);
      await openPatient(page, 'Rowan Peer');
      await clickText(page, '.session-card__main', 'Session 1');
      await panelLifecycle(page, 'transcribed');
      await clickText(page, 'button', 'Generate note');
      await panelLifecycle(page, 'generating');
      const lines = new Set();
      let shot = { long: false, retry: false };
      for (let i = 0; i < 1800; i++) {
        const state = await page.evaluate(() => ({
          lifecycle: document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle,
          line: document.querySelector('.recording-panel .generation-progress__line')?.textContent ?? '',
          panel: document.querySelector('.recording-panel')?.innerText ?? '',
          scripts: [...document.querySelectorAll('script[src]')].filter((e) => e.src.includes('cdn.example')).length,
        }));
        if (state.lifecycle !== 'generating') break;
        lines.add(state.line);
        assert.ok(!/\{\s*"|"\s*:\s*"|\\"/.test(state.panel), `wire text on screen: ${state.panel.slice(0, 300)}`);
        assert.equal(state.scripts, 0, 'the answer\'s script tag became an element');
        if (!shot.long && state.line.includes('running long')) {
          shot.long = true;
          await snapshotSizes(page, 'note-wait-running-long');
        }
        if (!shot.retry && state.line.includes('asking the model once more')) {
          shot.retry = true;
          await snapshotSizes(page, 'note-wait-retry');
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      const waits = await page.evaluate(() => window.__waits);
      const done = waits.find((w) => w.name === 'notes-done');
      assert.ok(done, `no note: ${JSON.stringify(waits.filter((w) => w.name === 'notes-error'))}`);
      const said = waits.filter((w) => w.name === 'notes-estimate' && w.payload.session_id === stored.id);
      const reasons = said.map((w) => w.payload.reason);
      // Said again as the plan changed: past its usual length towards the cap, then the retry.
      const long = reasons.indexOf('long');
      const again = reasons.indexOf('retry');
      assert.ok(long >= 0 && again > long, `the wait was not said again as the plan changed: ${JSON.stringify(reasons)}`);
      assert.ok([...lines].some((l) => l.includes('the answer is running long')), `shown: ${JSON.stringify([...lines])}`);
      assert.ok([...lines].some((l) => l.includes('asking the model once more')), `shown: ${JSON.stringify([...lines])}`);
      // At its last saying the wait was within a quarter of what it really took.
      const last = said.at(-1);
      const real = (done.at - last.at) / 1000;
      console.log(`  the wait said: ${said.map((w) => `${w.payload.reason} ${w.payload.seconds} s at +${((w.at - said[0].at) / 1000).toFixed(1)} s`).join(', ')}; the note came ${real.toFixed(1)} s after the last saying`);
      assert.ok(
        Math.abs(last.payload.seconds - real) <= 0.25 * real,
        `last said ${last.payload.seconds} s (${last.payload.reason}), took ${real.toFixed(1)} s; all: ${JSON.stringify(said.map((w) => [w.payload.reason, w.payload.seconds]))}`,
      );
      // The retry ran into the cap's wait, and the first saying did not count on it.
      const requests = rig.requests().filter((r) => r.done);
      assert.equal(requests.length, 3, JSON.stringify(rig.requests()));
      // The markup and the time stamp are failed fields, named, and never shown as the note.
      assert.deepEqual([...done.payload.empty_fields].sort(), ['plan', 'subjective']);
      await panelLifecycle(page, 'review');
      await waitForText(page, 'The AI could not write Subjective and Plan from this session, so they were left empty for you to write.');
      const sections = await noteSections(page);
      assert.equal(sections.Subjective, '');
      assert.equal(sections.Plan, '');
      assert.match(sections.Objective, /Alert, tired/);
      const shown = await page.evaluate(() => document.body.innerText);
      assert.ok(!shown.includes('00:12:34') && !shown.includes('cdn.example'), 'a failed field is on screen');
      await snapshotSizes(page, 'note-failed-fields');

      // A generation that fails leaves no note: the strip says so beside the error, not "Review".
      rig.script({ context: 8192, rate: RATE, replies: [{ content: '{"subjective": "", "objective": "", "assessment": "", "plan": ""}' }] });
      await sessionWithTurns(page, 'Sage Peer', turns);
      await openPatient(page, 'Sage Peer');
      await clickText(page, '.session-card__main', 'Session 1');
      await panelLifecycle(page, 'transcribed');
      await clickText(page, 'button', 'Generate note');
      await panelLifecycle(page, 'review');
      const strip = await page.evaluate(() => {
        const band = document.querySelector('.recording-panel [data-lifecycle]');
        return { text: band.textContent, tone: band.className };
      });
      assert.deepEqual(strip, { text: 'No note yet', tone: 'status-strip status-strip--failed' });
      await snapshotSizes(page, 'note-generation-failed');

      // Help from the corner: one notice for both buttons, beside them; Escape closes it.
      await page.evaluate(() => document.querySelector('button[aria-label="Get help"]').click());
      await page.waitForSelector('.help-notice', { timeout: STATE_WAIT });
      await page.evaluate(() => document.querySelector('button[aria-label="Chat with us"]').click());
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.evaluate(() => document.querySelectorAll('.help-notice').length), 1);
      for (const [width, height] of [[1280, 820], [900, 600]]) {
        await page.setViewport({ width, height });
        await new Promise((r) => setTimeout(r, 300));
        // The notice keeps to the strip beside the buttons: nothing of the session card under it.
        const covered = await page.evaluate(() => {
          const notice = document.querySelector('.help-notice').getBoundingClientRect();
          return [...document.querySelectorAll('.session-card, .status-strip, .note-editor__header button')].some((e) => {
            const r = e.getBoundingClientRect();
            return r.left < notice.right && notice.left < r.right && r.top < notice.bottom && notice.top < r.bottom;
          });
        });
        assert.equal(covered, false, `the help notice covers the page at ${width}x${height}`);
        await snapshot(page, `help-notice-${width}x${height}`);
      }
      await page.setViewport({ width: 1280, height: 820 });
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.help-notice'), { timeout: STATE_WAIT });

      // The session card's time line keeps its duration, and Billing Codes at the small size.
      await page.evaluate(() => document.querySelector('button[aria-label="Close panel"]')?.click());
      await page.waitForFunction(
        () => ['none', undefined].includes(document.querySelector('.recording-panel [data-lifecycle]')?.dataset.lifecycle),
        { timeout: STATE_WAIT },
      );
      await snapshotSizes(page, 'session-cards', '.session-list');
      await clickText(page, 'a', 'Settings');
      await page.waitForSelector('.settings-nav', { timeout: STATE_WAIT });
      await clickText(page, '.settings-nav button', 'Notes');
      await waitForText(page, 'Billing Codes');
      await page.setViewport({ width: 900, height: 600 });
      await new Promise((r) => setTimeout(r, 300));
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('.settings-row--cpt')].map((row) => {
          const text = row.querySelector('div:first-child p.small').getBoundingClientRect();
          return Math.round(text.width);
        }),
      );
      assert.ok(rows.length >= 2 && rows.every((w) => w >= 200), `billing descriptions squeezed to ${rows} px`);
      await page.setViewport({ width: 1280, height: 820 });
      await snapshotSizes(page, 'settings-billing-codes', '.settings-row--cpt');
    },
    { rig: (root) => startNotesPeerRig(root) },
  ),
};
