import { describe, expect, it } from 'vitest';
import { matchPath } from './router';

describe('matching a path', () => {
  it.each([
    ['/patients', '/patients', {}],
    ['/patients', '/patients/', null],
    ['/patients/:id', '/patients/abc-1', { id: 'abc-1' }],
    ['/patients/:id', '/patients/a%20b', { id: 'a b' }],
    ['/patients/:id', '/patients/', null],
    ['/patients/:id', '/patients/a/b', null],
    ['/patients/:id', '/patients/%E0%A4%A', null],
    ['/', '/settings', null],
  ])('%s against %s', (pattern, path, params) => {
    expect(matchPath(pattern, path)).toEqual(params);
  });
});
