import { invokeCommand } from '../api/client';
import { FEEDBACK_BOARD_URL } from '../webAddresses';
import { useBackendEvent } from '../events/hooks';
import { useNetwork } from './network';

/** Carries out the application menu's two items that belong to the interface. */
export function MenuEventBridge() {
  const { requestOneTimeCheck } = useNetwork();
  useBackendEvent('menu-check-updates', () => requestOneTimeCheck());
  useBackendEvent('menu-give-feedback', () => {
    invokeCommand('cmd_open_url', { url: FEEDBACK_BOARD_URL }).catch(() => undefined);
  });
  return null;
}
