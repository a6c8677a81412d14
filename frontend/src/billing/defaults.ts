// One copy of the practice's default billing codes for the whole interface: one request at a
// time, shared by every caller, and every view that uses it hears each new answer.

import { useEffect, useState } from 'react';
import { cptApi } from '../api/groups';
import type { CptDefaults } from '../api/records';

type Listener = (defaults: CptDefaults) => void;

export class CptDefaultsCache {
  private kept: CptDefaults | null = null;
  private inFlight: Promise<CptDefaults> | null = null;
  private readonly listeners = new Set<Listener>();

  constructor(private readonly request: () => Promise<CptDefaults> = cptApi.getDefaults) {}

  get current(): CptDefaults | null {
    return this.kept;
  }

  /** Shares the request in flight, or starts one. */
  fetch(): Promise<CptDefaults> {
    if (this.inFlight) return this.inFlight;
    const request = this.request().then((defaults) => {
      this.kept = defaults;
      for (const listener of [...this.listeners]) listener(defaults);
      return defaults;
    });
    this.inFlight = request;
    const done = () => {
      if (this.inFlight === request) this.inFlight = null;
    };
    request.then(done, done);
    return request;
  }

  /** The settings page calls this after storing a default, so every open view follows. */
  refresh(): Promise<CptDefaults> {
    return this.fetch();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const cptDefaultsCache = new CptDefaultsCache(() => cptApi.getDefaults());

/** The practice defaults as far as known (null until the first answer), kept current. */
export function useCptDefaults(cache: CptDefaultsCache = cptDefaultsCache): CptDefaults | null {
  const [defaults, setDefaults] = useState(cache.current);
  useEffect(() => {
    const stop = cache.subscribe(setDefaults);
    if (cache.current === null) cache.fetch().catch(() => undefined);
    return stop;
  }, [cache]);
  return defaults;
}
