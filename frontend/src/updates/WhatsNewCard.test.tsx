import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { WhatsNewCard } from './WhatsNewCard';

const fake = installFakeBridge();

async function flush() {
  await act(async () => {
    await settle();
    await settle();
  });
}

beforeEach(() => {
  fake.answer('cmd_get_app_version', '1.4.0').answer('cmd_set_last_seen_release', null);
});

describe('the what\'s-new card', () => {
  it.each([
    ['1.4.0', '1.3.6', '+ 2 earlier releases — see Settings → Account'],
    ['1.4.0', '1.3.7', '+ 1 earlier release — see Settings → Account'],
    ['1.3.9', '0.9.0', '+ 11 earlier releases — see Settings → Account'],
  ])('running %s after %s shows the newest unseen release', async (running, lastSeen, earlier) => {
    fake.answer('cmd_get_app_version', running).answer('cmd_get_last_seen_release', lastSeen);
    render(<WhatsNewCard />);
    await flush();
    expect(screen.getByText(`What's new in v${running}`)).toBeTruthy();
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
    expect(screen.getByText(earlier)).toBeTruthy();
  });

  it.each([
    ['nothing new', () => fake.answer('cmd_get_last_seen_release', '1.4.0')],
    ['a failed read', () => fake.answer('cmd_get_last_seen_release', () => { throw 'database locked'; })],
  ])('is not drawn for %s', async (_what, arrange) => {
    arrange();
    const { container } = render(<WhatsNewCard />);
    await flush();
    expect(container.innerHTML).toBe('');
  });

  it('is not drawn on a first installation, which counts its own version as seen', async () => {
    fake.answer('cmd_get_last_seen_release', null);
    const { container } = render(<WhatsNewCard />);
    await flush();
    expect(container.innerHTML).toBe('');
    expect(fake.argsOf('cmd_set_last_seen_release')).toEqual([{ version: '1.4.0' }]);
  });

  it('stores the running version on dismiss, and stays when the store fails', async () => {
    fake.answer('cmd_get_last_seen_release', '1.3.0').answer('cmd_set_last_seen_release', () => {
      throw 'disk full';
    });
    const { container } = render(<WhatsNewCard />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await flush();
    expect(screen.getByText("What's new in v1.4.0")).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Dismiss' }) as HTMLButtonElement).disabled).toBe(false);

    fake.answer('cmd_set_last_seen_release', null);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await flush();
    expect(fake.calls.filter((c) => c.name === 'cmd_set_last_seen_release').at(-1)?.args).toEqual({ version: '1.4.0' });
    expect(container.innerHTML).toBe('');
  });
});
