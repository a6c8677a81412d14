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
  onboarding: { onboarding: { completed: false, has_whisper_model: false, llama_ready: false, has_llama_model: false } },
};

function press(key: string) {
  window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true }));
}

const name = location.hash.slice(1) || 'main';
const scene = scenes[name] ?? scenes.main;
const fake = answerStart(new FakeBridge(), scene);
fake.answer('cmd_get_eula_text', EULA);
fake.answer('cmd_download_llama_model', () => new Promise(() => undefined));
if (name === 'lock') fake.answer('cmd_authenticate', () => Promise.reject('Authentication was cancelled.'));
setBridge(fake);
scene.after?.(fake);

const panelScene = PANEL_SCENES[name];
if (panelScene) {
  answerPanel(fake);
  panelScene.arrange?.(fake);
}

createRoot(document.getElementById('root')!).render(panelScene ? <PanelScene start={panelScene.session} /> : <AppRoot />);
