import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { MenuEventBridge } from './MenuEventBridge';
import { NetworkProvider, NetworkStatusStrip, useNetwork } from './network';

const fake = installFakeBridge();

function Probe() {
  const network = useNetwork();
  return (
    <>
      <p data-testid="pending">{String(network.oneTimeCheckPending)}</p>
      <button onClick={() => network.setFetchLabel('Checking for updates')}>fetch</button>
      <button onClick={() => network.setFetchLabel(null)}>idle</button>
      <button onClick={network.clearOneTimeCheck}>clear</button>
    </>
  );
}

describe('the network status', () => {
  it('shows the strip exactly while a fetch label is set', () => {
    render(
      <NetworkProvider>
        <Probe />
        <NetworkStatusStrip />
      </NetworkProvider>,
    );
    expect(screen.queryByRole('status')).toBeNull();
    fireEvent.click(screen.getByText('fetch'));
    expect(screen.getByRole('status').textContent).toBe('Checking for updates');
    fireEvent.click(screen.getByText('idle'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('turns the menu\'s update check into a one-time check request', async () => {
    render(
      <NetworkProvider>
        <MenuEventBridge />
        <Probe />
      </NetworkProvider>,
    );
    await act(settle);
    expect(screen.getByTestId('pending').textContent).toBe('false');
    act(() => fake.emit('menu-check-updates'));
    expect(screen.getByTestId('pending').textContent).toBe('true');
    fireEvent.click(screen.getByText('clear'));
    expect(screen.getByTestId('pending').textContent).toBe('false');
  });
});
