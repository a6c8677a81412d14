// The window's keyboard shortcuts, with Ctrl or the meta key. Only the settings shortcut acts
// while typing in a text field; none acts while the app lock covers the layout.

import { useEffect, useRef } from 'react';
import { useAppLocked } from '../app/AppLockGate';
import { usePrivacy } from '../providers/privacy';
import { useNavigate } from '../router/router';

function isTextField(element: Element | null): boolean {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement;
}

/** The first search field of the page, focused. */
function focusSearch(): void {
  document.querySelector<HTMLInputElement>('input[type="search"]')?.focus();
}

export function useShortcuts(openNewPatient: () => void): void {
  const navigate = useNavigate();
  const { privacyMode, setPrivacyMode } = usePrivacy();
  const locked = useAppLocked();
  const latest = useRef({ navigate, privacyMode, setPrivacyMode, locked, openNewPatient });
  latest.current = { navigate, privacyMode, setPrivacyMode, locked, openNewPatient };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const now = latest.current;
      if (now.locked) return;
      const key = event.key.toLowerCase();
      if (key === ',') {
        event.preventDefault();
        now.navigate('/settings');
        return;
      }
      if (isTextField(document.activeElement)) return;
      if (key === 'k' && !event.shiftKey) {
        event.preventDefault();
        focusSearch();
      } else if (key === 'n' && !event.shiftKey) {
        event.preventDefault();
        now.openNewPatient();
      } else if (key === 'p' && event.shiftKey) {
        event.preventDefault();
        now.setPrivacyMode(!now.privacyMode).catch(() => undefined);
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}
