import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { EulaScreen } from './EulaScreen';

const fake = installFakeBridge();

const AGREEMENT =
  '# Tessarine Agreement\r\n\r\nRead this **carefully** and _slowly_.\r\n\r\n' +
  '### 1. Data\r\n\r\n- kept on this device\r\n- encrypted <img src=x onerror=alert(1)>\r\n';

async function show(onAccept = vi.fn()) {
  const view = render(<EulaScreen onAccept={onAccept} />);
  await act(settle);
  return { ...view, onAccept };
}

function acceptButton() {
  return screen.getByRole('button', { name: /Accept & continue|Saving…/ }) as HTMLButtonElement;
}

function tick() {
  fireEvent.click(screen.getByRole('checkbox'));
}

describe('the agreement screen', () => {
  it('draws the Markdown as formatted text and never as markup', async () => {
    fake.answer('cmd_get_eula_text', AGREEMENT);
    const { container } = await show();
    const box = container.querySelector('.eula__text') as HTMLElement;
    expect(box.querySelector('h1')?.textContent).toBe('Tessarine Agreement');
    expect(box.querySelector('h3')?.textContent).toBe('1. Data');
    expect(box.querySelector('strong')?.textContent).toBe('carefully');
    expect(box.querySelector('em')?.textContent).toBe('slowly');
    expect([...box.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      'kept on this device',
      'encrypted <img src=x onerror=alert(1)>',
    ]);
    expect(container.querySelector('img')).toBeNull();
  });

  it('quits with exit code 0 on decline, storing nothing', async () => {
    fake.answer('cmd_get_eula_text', AGREEMENT).answer('shell_exit', null);
    await show();
    tick();
    fireEvent.click(screen.getByRole('button', { name: 'Decline & quit' }));
    await act(settle);
    expect(fake.argsOf('shell_exit')).toEqual([{ code: 0 }]);
    expect(fake.argsOf('cmd_accept_eula')).toEqual([]);
  });

  it('keeps "Loading…" and accepting disabled when the text cannot be read; declining still works', async () => {
    fake.answer('cmd_get_eula_text', () => {
      throw 'Could not read the agreement';
    });
    fake.answer('shell_exit', null);
    await show();
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Could not read the agreement');
    tick();
    expect(acceptButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Decline & quit' }));
    await act(settle);
    expect(fake.argsOf('shell_exit')).toEqual([{ code: 0 }]);
  });

  it('shows a failed acceptance and stays; a later success calls back once', async () => {
    let fail = true;
    fake.answer('cmd_get_eula_text', AGREEMENT).answer('cmd_accept_eula', () => {
      if (fail) throw 'Credential store unavailable: locked';
      return null;
    });
    const { onAccept } = await show();
    tick();
    fireEvent.click(acceptButton());
    expect(acceptButton().textContent).toBe('Saving…');
    expect(acceptButton().disabled).toBe(true);
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('Credential store unavailable: locked');
    expect(onAccept).not.toHaveBeenCalled();
    expect(acceptButton().disabled).toBe(false);

    fail = false;
    fireEvent.click(acceptButton());
    expect(screen.queryByRole('alert')).toBeNull();
    await act(settle);
    expect(onAccept).toHaveBeenCalledTimes(1);
  });
});
