// End-to-end cases: Imports of notes, transcripts and recordings, and the exports and their save dialog.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { invokeFromPage, recordEvents, STATE_WAIT, installTinySpeechModel, SESSION_SCRIPT, wordErrorRate, snapshotSizes, pillKeepsClear, answerNextFileDialog, clickText, waitForText, answerDialogs, openMainWindow, createPatient, openPatient, exportNoteFiles } from '../helpers.mjs';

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
};
