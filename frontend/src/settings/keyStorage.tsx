// Where the database key is kept, for the places that speak of the encryption: without a
// keyring the key sits in a private file beside the database, and the user is told so.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../api/client';

export type KeyStorage = 'protected' | 'plain' | 'none';

export const KEY_STORAGE_TEXT = {
  protectedKey: "The database key is protected by your system's keyring.",
  plainKey:
    'No keyring answered on this computer, so the key that encrypts your sessions is kept in a file beside the database that only your user account can read — not in the keychain.',
  plainKeyAdvice: 'To keep it in the keychain, unlock or install a keyring (a Secret Service provider), then restart Tessarine.',
  welcomePlain: 'Sessions are encrypted at rest. No keyring answered on this computer, so the key is kept in a private file beside the database.',
} as const;

/** The key's storage as the back end reports it; null until it has answered (or if it failed). */
export function useKeyStorage(): KeyStorage | null {
  const [storage, setStorage] = useState<KeyStorage | null>(null);
  useEffect(() => {
    let live = true;
    invokeCommand('cmd_get_key_storage').then(
      (answer) => live && setStorage(answer),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return storage;
}
