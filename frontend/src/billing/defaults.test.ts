import { describe, expect, it, vi } from 'vitest';
import type { CptDefaults } from '../api/records';
import { deferred } from '../test/fixtures';
import { CptDefaultsCache } from './defaults';

const DEFAULTS: CptDefaults = { individual: '90834', couples: '90847', group: '90853' };

describe('the practice billing defaults', () => {
  it('shares one request among callers and tells every subscriber the answer', async () => {
    const answer = deferred<CptDefaults>();
    const request = vi.fn(() => answer.promise);
    const cache = new CptDefaultsCache(request);
    const heard = vi.fn();
    cache.subscribe(heard);
    const first = cache.fetch();
    const second = cache.refresh();
    expect(request).toHaveBeenCalledTimes(1);
    answer.resolve(DEFAULTS);
    await expect(first).resolves.toEqual(DEFAULTS);
    await expect(second).resolves.toEqual(DEFAULTS);
    expect(heard).toHaveBeenCalledWith(DEFAULTS);
    expect(cache.current).toEqual(DEFAULTS);
  });

  it('keeps what it had after a failure and asks again on the next fetch', async () => {
    const request = vi
      .fn<() => Promise<CptDefaults>>()
      .mockRejectedValueOnce('locked')
      .mockResolvedValueOnce(DEFAULTS);
    const cache = new CptDefaultsCache(request);
    await expect(cache.fetch()).rejects.toBe('locked');
    expect(cache.current).toBeNull();
    await expect(cache.fetch()).resolves.toEqual(DEFAULTS);
    expect(request).toHaveBeenCalledTimes(2);
  });
});
