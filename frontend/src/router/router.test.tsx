import { describe, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import { matchPath, MemoryRouter, useLocation, useNavigate } from './router';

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

describe('navigation state', () => {
  it('goes with the navigation that gave it and not with the next one', () => {
    let navigate: ReturnType<typeof useNavigate> = () => undefined;
    const seen: unknown[] = [];
    function Probe() {
      navigate = useNavigate();
      const location = useLocation();
      seen.push([location.path, location.state]);
      return null;
    }
    render(
      <MemoryRouter initialPath="/patients">
        <Probe />
      </MemoryRouter>,
    );
    act(() => navigate('/settings', { state: { tab: 'notes' } }));
    act(() => navigate('/settings'));
    expect(seen).toEqual([
      ['/patients', null],
      ['/settings', { tab: 'notes' }],
      ['/settings', null],
    ]);
  });
});
