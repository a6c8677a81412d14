import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { invokeCommand } from './client';
import {
  modelsApi,
  notesApi,
  patientsApi,
  recordingApi,
  sessionsApi,
} from './groups';

const fake = installFakeBridge();

describe('invokeCommand', () => {
  it('sends the empty object for a command without arguments and answers its result', async () => {
    fake.answer('cmd_get_app_version', '1.4.0');
    await expect(invokeCommand('cmd_get_app_version')).resolves.toBe('1.4.0');
    expect(fake.calls).toEqual([{ name: 'cmd_get_app_version', args: {} }]);
  });

  it('passes the failure text on unchanged', async () => {
    fake.answer('archive_patient', () => {
      throw 'Patient not found or already archived';
    });
    await expect(patientsApi.archive('p1')).rejects.toBe('Patient not found or already archived');
  });

  it('lets calls run side by side, each settling with its own answer', async () => {
    let releaseSlow!: (value: unknown) => void;
    fake.answer('cmd_count_pending_notes', () => new Promise((resolve) => (releaseSlow = resolve)));
    fake.answer('cmd_get_privacy_mode', true);
    const slow = notesApi.countPending();
    await expect(invokeCommand('cmd_get_privacy_mode')).resolves.toBe(true);
    releaseSlow(3);
    await expect(slow).resolves.toBe(3);
  });
});

describe('argument shaping of the operation groups', () => {
  const couplesVisit = {
    patientId: 'p1',
    sessionType: 'couples',
    numSpeakers: 3,
    sessionSetting: 'telehealth',
  } as const;
  const documentedTimes = { startedAt: '2026-03-05T14:00:00.000Z', endedAt: '2026-03-05T14:50:00.000Z' };
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    [
      'a new patient with only a name sends the optional texts as null',
      () => patientsApi.create({ name: 'Ada' }),
      'create_patient',
      { name: 'Ada', dob: null, notes: null, pronouns: null },
    ],
    [
      'an updated patient keeps given texts and nulls the others',
      () => patientsApi.update('p1', { name: 'Ada', dob: '1990-01-02' }),
      'update_patient',
      { id: 'p1', name: 'Ada', dob: '1990-01-02', notes: null, pronouns: null },
    ],
    ['the patient list leaves archived patients out by default', () => patientsApi.list(), 'list_patients', { includeArchived: false }],
    [
      'a recording without times or billing code sends none of those keys',
      () => recordingApi.start({ ...couplesVisit, cptCode: null }),
      'cmd_start_recording',
      couplesVisit,
    ],
    [
      'a recording with documented times and a code sends them',
      () => recordingApi.start({ ...couplesVisit, ...documentedTimes, cptCode: '90847' }),
      'cmd_start_recording',
      { ...couplesVisit, ...documentedTimes, cptCode: '90847' },
    ],
    ['the notes model download without a tier sends the empty object', () => modelsApi.downloadLlamaModel(), 'cmd_download_llama_model', {}],
    ['the notes model download with a tier names it', () => modelsApi.downloadLlamaModel('pro'), 'cmd_download_llama_model', { tier: 'pro' }],
    [
      'a note request without options sends null instructions and both flags false',
      () => notesApi.generate('s1'),
      'cmd_generate_notes',
      { sessionId: 's1', prePrompt: null, replaceAll: false, reformat: false },
    ],
    [
      'saving a note sends absent sections as empty texts and no changed fields as the empty list',
      () => notesApi.save({ sessionId: 's1', subjective: 'S', plan: null, noteFormat: 'dap', recap: '' }),
      'cmd_save_notes',
      {
        sessionId: 's1',
        subjective: 'S',
        objective: '',
        assessment: '',
        plan: '',
        noteFormat: 'dap',
        recap: '',
        changedFields: [],
      },
    ],
    [
      'a typed session leaves out absent times and office but sends the billing code',
      () =>
        sessionsApi.createTypedSession({
          patientId: 'p1',
          text: 'notes',
          sessionType: 'group',
          sessionSetting: 'in-person',
          cptCode: null,
        }),
      'cmd_create_typed_session',
      { patientId: 'p1', text: 'notes', sessionType: 'group', sessionSetting: 'in-person', cptCode: null },
    ],
    [
      'a transcript export for an unknown patient sends the empty name',
      () => sessionsApi.exportSessionTranscript('s1', '/tmp/t.txt'),
      'cmd_export_session_transcript',
      { sessionId: 's1', filePath: '/tmp/t.txt', patientName: '' },
    ],
    [
      'clearing a patient note format sends null for the practice default',
      () => patientsApi.setNoteFormat('p1', null),
      'cmd_set_patient_note_format',
      { patientId: 'p1', format: null },
    ],
  ];

  it.each(cases)('%s', async (_, call, command, args) => {
    fake.answer(command, null);
    await call();
    expect(fake.calls).toEqual([{ name: command, args }]);
  });
});
