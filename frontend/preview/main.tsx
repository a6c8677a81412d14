// Screens of the interface on a fake bridge, one scene per address fragment (#main, #eula,
// #lock, …), for looking at them in a browser without the desktop shell.

import { createRoot } from 'react-dom/client';
import '@fontsource-variable/inter';
import '@fontsource-variable/fraunces';
import '../src/ui/base.css';
import { AppRoot } from '../src/app/AppRoot';
import { setBridge } from '../src/bridge/bridge';
import { FakeBridge } from '../src/test/fakeBridgeCore';
import { answerStart, EULA_NEEDED, makePatient, type StartOptions } from '../src/test/fixtures';
import { answerPanel, PANEL_SCENES, PanelScene } from './panel';

const patients = [
  makePatient({ name: 'Ada Lovelace', dob: '1985-12-10', unreviewed_note_count: 1 }),
  makePatient({ name: 'Grace Hopper', dob: '1990-03-05', pending_note_count: 2 }),
  makePatient({ name: 'Jane Smith' }),
  makePatient({ name: 'Mary Shelley', dob: '1979-08-30', archived_at: '2026-01-02 10:00:00' }),
];

const EULA = [
  '# Tessarine End User License Agreement',
  '',
  'This agreement is between you and the maker of Tessarine. By using the application you accept these terms.',
  '',
  '### 1. What Tessarine does',
  '',
  'Tessarine records therapy sessions, transcribes them and drafts clinical notes **entirely on this computer**.',
  '',
  '### 2. Your responsibilities',
  '',
  '- Obtain your clients\u2019 consent before recording.',
  '- Review every generated note before relying on it.',
  '',
  '### 3. <b>Markup is shown as text</b>',
  '',
  'Nothing in this document is read as HTML: <script>alert(1)</script>',
].join('\r\n');

const scenes: Record<string, StartOptions & { after?: (fake: FakeBridge) => void }> = {
  main: { patients, config: { practice_name: 'Mountain Therapy Group' } },
  privacy: { patients, privacyMode: true, config: { therapist_name: 'Dr. Rivera' } },
  form: { patients, after: () => setTimeout(() => press('n'), 300) },
  eula: { eula: EULA_NEEDED },
  'db-error': { dbError: 'Database error: file is not a database (SQLITE_NOTADB) while reading /home/user/.local/share/com.tessarine.notes/tessarine.db' },
  'model-update': {
    needsModelUpdate: true,
    after: (fake) => setTimeout(() => fake.emit('llama-setup-progress', { step: 'download-model', downloaded: 1.2 * 1024 ** 3, total: 4.9 * 1024 ** 3 }), 200),
  },
  lock: { patients, lockEnabled: true },
  // The activity pill with a note being written and a second one waiting.
  activity: {
    patients,
    after: (fake) => {
      fake.answer('cmd_get_activity_snapshot', { recording: null, transcribing: [] });
      setTimeout(() => {
        fake.emit('notes-queued', { session_id: 's-1' });
        fake.emit('notes-queued', { session_id: 's-2' });
        fake.emit('notes-started', { session_id: 's-1' });
        fake.emit('notes-token', { session_id: 's-1', token: 'Client ' });
      }, 600);
    },
  },
  onboarding: {
    onboarding: { completed: false, has_whisper_model: false, llama_ready: false, has_llama_model: false },
    after: (fake) => answerSetup(fake),
  },
};

// The on-device setup with every part missing: the speech model downloads, the notes download
// fails its integrity check (so its row offers Retry and Skip for now), the speaker models install.
function answerSetup(fake: FakeBridge) {
  fake
    .answer('cmd_get_notes_model_status', {
      active: 'lite', override: 'auto', total_ram_gb: 16, ram_floor_gb: 8, gpu_class: 'none',
      pro_recommended_gb: 24, faster_tier_hint: false, pro_downloaded: false, lite_downloaded: false,
    })
    .answer('cmd_free_disk_space', 120e9)
    .answer('cmd_speakrs_supported', false)
    .answer('cmd_sherpa_models_status', { segmentation_ready: false, embedding_ready: false, ready: false })
    .answer('cmd_download_whisper_model', async () => {
      for (let got = 0; got <= 466e6; got += 93.2e6) {
        fake.emit('whisper-download-progress', { filename: 'ggml-small.bin', downloaded: got, total: 466e6 });
        await new Promise((r) => setTimeout(r, 400));
      }
      return null;
    })
    .answer('cmd_set_notes_model_override', null)
    .answer('cmd_download_sherpa_models', null)
    .answer('cmd_mic_permission_status', 'granted')
    .answer('cmd_dev_onboarding_step', null)
    .answer('cmd_set_modality', null)
    .answer('cmd_complete_onboarding', null);
}

function press(key: string) {
  window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true }));
}

const name = location.hash.slice(1) || 'main';
const scene = scenes[name] ?? scenes.main;
const fake = answerStart(new FakeBridge(), scene);
fake.answer('cmd_get_eula_text', EULA);
fake.answer('cmd_download_llama_model', () =>
  name === 'onboarding'
    ? Promise.reject(
        'Notes engine failed integrity check; the file has been removed. Check the internet connection, then try the download again.',
      )
    : new Promise(() => undefined),
);
if (name === 'lock') fake.answer('cmd_authenticate', () => Promise.reject('Authentication was cancelled.'));
setBridge(fake);
scene.after?.(fake);

const panelScene = PANEL_SCENES[name];
if (panelScene) {
  answerPanel(fake);
  panelScene.arrange?.(fake);
}

createRoot(document.getElementById('root')!).render(panelScene ? <PanelScene start={panelScene.session} /> : <AppRoot />);
