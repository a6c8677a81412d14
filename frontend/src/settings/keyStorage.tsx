// Where the database key is kept, for the places that speak of the encryption: without a
// keyring the key sits in a private file beside the database, and the user is told so.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../api/client';

export type KeyStorage = 'protected' | 'plain' | 'none';

export const KEY_STORAGE_TEXT = {
  protectedKey: "The database key is protected by your system's keyring.",
  plainKey:
    "Your computer's password keyring isn't available, so the key that encrypts your sessions is kept in a private file that only your account on this computer can read.",
  plainKeyAdvice: "To keep the key in the password keyring instead, unlock the keyring (or ask whoever looks after this computer to set one up), then restart Tessarine.",
  // The first screen says what it means for the clinician; Settings says how it is done.
  welcomePlain:
    'Sessions are encrypted on this computer, and only your account on it can open them. Settings → Privacy & Security shows how to protect them further.',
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
