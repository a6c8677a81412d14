import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { App } from './App';
import { useFakeBridge } from './test/fakeBridge';

const fake = useFakeBridge();

describe('the version screen', () => {
  it('shows the version the back end reports', async () => {
    fake.answer('cmd_get_app_version', '1.4.0');
    render(<App />);
    expect(screen.getByRole('heading').textContent).toBe('Tessarine');
    expect((await screen.findByText(/^Version/)).textContent).toBe('Version 1.4.0');
    expect(fake.calls).toEqual([{ name: 'cmd_get_app_version', args: {} }]);
  });

  it('shows the failure text unchanged when the version cannot be read', async () => {
    render(<App />);
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Command cmd_get_app_version not found',
    );
    expect(screen.queryByText(/^Version/)).toBeNull();
  });
});
