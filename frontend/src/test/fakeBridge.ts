// The fake bridge installed afresh for each test of a file.

import { afterEach, beforeEach } from 'vitest';
import { setBridge } from '../bridge/bridge';
import { FakeBridge } from './fakeBridgeCore';

export { FakeBridge };

/** One fake bridge for a test file, installed afresh before each of its tests. */
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  beforeEach(() => {
    fake.reset();
    setBridge(fake);
  });
  afterEach(() => setBridge(undefined));
  return fake;
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}
