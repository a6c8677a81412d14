// End-to-end cases: each gets the running application ({ page, home }) and throws on failure. A
// case marked { sharesApp: true } gets one that the other such cases use too (see run.mjs).
// One file a feature under cases/; E2E_ONLY picks cases by a part of their name.
import { tests as shell } from './cases/shell.mjs';
import { tests as onboarding } from './cases/onboarding.mjs';
import { tests as recording } from './cases/recording.mjs';
import { tests as patients } from './cases/patients.mjs';
import { tests as import_export } from './cases/import_export.mjs';
import { tests as settings } from './cases/settings.mjs';
import { tests as notes } from './cases/notes.mjs';
import { tests as first_day } from './cases/first_day.mjs';
import { tests as update } from './cases/update.mjs';
export { STATE_WAIT, invokeFromPage } from './helpers.mjs';

export const tests = { ...shell, ...onboarding, ...recording, ...patients, ...import_export, ...settings, ...notes, ...first_day, ...update };
