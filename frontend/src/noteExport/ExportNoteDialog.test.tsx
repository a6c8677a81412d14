import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { ExportNoteDialog } from './ExportNoteDialog';

const fake = installFakeBridge();

describe('the note export dialog', () => {
  it.each([
    [true, 'Your choice is remembered for A.L.'],
    [false, 'Your choice is remembered for Ada Lovelace.'],
  ])('with privacy mode %s names the client as %s', async (privacy, text) => {
    fake.answer('cmd_get_privacy_mode', privacy);
    render(
      <TerminologyProvider>
      <PrivacyProvider>
        <ExportNoteDialog
          patient={makePatient({ id: 'p1', name: 'Ada Lovelace' })}
          session={makeSession({ id: 's1', patient_id: 'p1' })}
          kind="PDF"
          missing={null}
          cptWarning={null}
          selected={[]}
          onSelected={vi.fn()}
          unset={[]}
          onConfirm={vi.fn()}
          onCancel={vi.fn()}
        />
      </PrivacyProvider>
      </TerminologyProvider>,
    );
    await act(settle);
    // One full stop after initials, which bring their own.
    expect(screen.getByText((content) => content.includes('Your choice is remembered')).textContent?.endsWith(text)).toBe(true);
    expect(document.body.textContent).not.toContain('..');
    if (privacy) expect(document.body.textContent).not.toContain('Lovelace');
  });
});
