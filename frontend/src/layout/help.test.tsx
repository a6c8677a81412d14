import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { HELP_SITE_URL } from '../webAddresses';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { FeedbackDialog, HELP_NOTICE_MS, HelpCorner, HelpFeedbackButton, isValidFeedbackEmail, NO_FEEDBACK_IN_BUILD, SupportChatButton } from './help';

const fake = installFakeBridge();

describe('the feedback e-mail rule', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['ana@clinic.org', true],
    [' ana@mail.clinic.org ', true],
    ['a@b.c', true],
    ['ana@clinic', false],
    ['ana@.org', false],
    ['ana@clinic.', false],
    ['@clinic.org', false],
    ['ana@@clinic.org', false],
    ['ana ruiz@clinic.org', false],
    [`${'a'.repeat(246)}@clinic.org`, false],
    [`${'a'.repeat(243)}@clinic.org`, true],
  ])('%j valid: %s', (email, valid) => {
    expect(isValidFeedbackEmail(email)).toBe(valid);
  });
});

describe('the feedback form', () => {
  function fill(message: string, email = '') {
    fireEvent.change(screen.getByPlaceholderText("What's on your mind?"), { target: { value: message } });
    fireEvent.change(screen.getByLabelText('Email (optional)'), { target: { value: email } });
  }

  it('sends the trimmed note with its category and e-mail, thanks, and closes', async () => {
    vi.useFakeTimers();
    try {
      fake.answer('cmd_send_funnel_event', null);
      const onClose = vi.fn();
      render(<FeedbackDialog prompted={false} onClose={onClose} />);
      expect(screen.getByText("Please don't include client names or any client information.")).toBeTruthy();
      const send = screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement;
      fill('   ', '');
      expect(send.disabled).toBe(true);
      fill(' Love the notes ', 'ana@clinic');
      expect(send.disabled).toBe(true);
      expect(screen.getByText(/That doesn't look like an email address/)).toBeTruthy();
      fill(' Love the notes ', ' ana@clinic.org ');
      fireEvent.click(screen.getByRole('button', { name: 'An idea' }));
      fireEvent.click(screen.getByRole('button', { name: 'Something you love' }));
      fireEvent.click(send);
      await act(settle);
      expect(fake.argsOf('cmd_send_funnel_event')).toEqual([
        { stage: 'feedback', survey: 'Love the notes', category: 'praise', email: 'ana@clinic.org' },
      ]);
      expect(screen.getByText("Every note helps us make Tessarine better. We'll reply by email.")).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(1400));
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('leaves out an unchosen category and a blank e-mail, and shows a failed send', async () => {
    fake.answer('cmd_send_funnel_event', () => {
      throw 'The feedback could not be sent.';
    });
    render(<FeedbackDialog prompted onClose={vi.fn()} />);
    expect(screen.getByRole('heading', { name: "How's Tessarine working for you?" })).toBeTruthy();
    fill('Crashes on export', '  ');
    fireEvent.click(screen.getByRole('button', { name: 'An idea' }));
    fireEvent.click(screen.getByRole('button', { name: 'An idea' }));
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await act(settle);
    expect(fake.argsOf('cmd_send_funnel_event')).toEqual([{ stage: 'feedback', survey: 'Crashes on export' }]);
    expect(screen.getByRole('alert').textContent).toBe('The feedback could not be sent.');
    expect((screen.getByPlaceholderText("What's on your mind?") as HTMLTextAreaElement).value).toBe('Crashes on export');
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });

  it('in a build that cannot send feedback says so and offers no retry', async () => {
    fake.answer('cmd_send_funnel_event', () => {
      throw NO_FEEDBACK_IN_BUILD;
    });
    render(<FeedbackDialog prompted={false} onClose={vi.fn()} />);
    fill('Crashes on export');
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe(
      'Feedback cannot be sent from this build of Tessarine: it has no address to send it to.',
    );
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
  });
});

describe('help and chat', () => {
  it('opens the help site in the browser from "Chat with us" and dismisses the tooltip for good', async () => {
    fake.answer('cmd_get_config', null).answer('cmd_set_config', null).answer('cmd_open_url', null);
    render(<SupportChatButton />);
    await act(settle);
    expect(screen.getByText("Questions? We're right here.")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Chat with us' }));
    await act(settle);
    expect(fake.argsOf('cmd_open_url')).toEqual([{ url: HELP_SITE_URL }]);
    expect(fake.argsOf('cmd_set_config')).toEqual([{ key: 'help_tooltip_seen', value: '1' }]);
    expect(screen.queryByText("Questions? We're right here.")).toBeNull();
  });

  it.each(['Chat with us', 'Get help'])('"%s" says on screen when no browser opens, and where the guides are', async (name) => {
    fake
      .answer('cmd_get_config', '1')
      .answer('cmd_open_url', () => {
        throw 'No web browser could be opened on this computer';
      });
    render(<HelpCorner panelOpen />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name }));
    await act(settle);
    // The reason once, and not under the hover card, which would say the same.
    expect(screen.getByRole('status').textContent).toContain(
      `No web browser could be opened on this computer. The help guides are at ${HELP_SITE_URL}.`,
    );
    const button = document.querySelector('.help-button')!;
    fireEvent.mouseEnter(button);
    expect(screen.queryByText('Browse help guides')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('status')).toBeNull();
    fireEvent.mouseLeave(button);
    fireEvent.mouseEnter(button);
    expect(screen.getByText('Browse help guides')).toBeTruthy();
  });

  it('says it once for the corner: "?" then "Chat with us" leave one notice, which goes by itself', async () => {
    fake.answer('cmd_get_config', '1').answer('cmd_open_url', null);
    render(<HelpCorner panelOpen />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Get help' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Chat with us' }));
    await act(settle);
    expect(fake.argsOf('cmd_open_url')).toHaveLength(2);
    expect(screen.getAllByRole('status')).toHaveLength(1);
    vi.useFakeTimers();
    try {
      fireEvent.click(screen.getByRole('button', { name: 'Chat with us' }));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(HELP_NOTICE_MS + 100);
      });
      expect(screen.queryByRole('status')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
  ])('closes the "Get help" card and the notice on %s, and on a change of page', async (_name, close) => {
    fake.answer('cmd_get_config', '1').answer('cmd_open_url', null);
    const view = render(<HelpCorner panelOpen page="/patients/a" />);
    await act(settle);
    const button = document.querySelector('.help-button')!;
    fireEvent.mouseEnter(button);
    expect(screen.getByText('Browse help guides')).toBeTruthy();
    act(close);
    expect(screen.queryByText('Browse help guides')).toBeNull();
    // Still under the pointer, it stays closed until the pointer comes back.
    fireEvent.mouseEnter(button);
    expect(screen.queryByText('Browse help guides')).toBeNull();
    fireEvent.mouseLeave(button);
    fireEvent.mouseEnter(button);
    expect(screen.getByText('Browse help guides')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Browse help guides' }));
    await act(settle);
    expect(screen.getByRole('status').textContent).toContain(`If no browser opens, the guides are at ${HELP_SITE_URL}.`);
    act(close);
    expect(screen.queryByRole('status')).toBeNull();
    // A change of page closes both.
    fireEvent.mouseLeave(button);
    fireEvent.mouseEnter(button);
    fireEvent.click(screen.getByRole('button', { name: 'Chat with us' }));
    await act(settle);
    view.rerender(<HelpCorner panelOpen page="/settings" />);
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByText('Browse help guides')).toBeNull();
  });

  it('opens the "Get help" card on the first hover after a change of page', async () => {
    fake.answer('cmd_get_config', '1');
    const view = render(<HelpCorner panelOpen page="/patients/a" />);
    await act(settle);
    view.rerender(<HelpCorner panelOpen page="/patients/b" />);
    fireEvent.mouseEnter(document.querySelector('.help-button')!);
    expect(screen.getByText('Browse help guides')).toBeTruthy();
  });

  it('steps aside while an open menu reaches under the corner, and comes back when it closes', async () => {
    fake.answer('cmd_get_config', '1');
    const box = (left: number, top: number, right: number, bottom: number) =>
      ({ left, top, right, bottom, width: right - left, height: bottom - top, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
    const rects = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains('corner-buttons')) return box(780, 540, 890, 590);
      if (this.getAttribute('role') === 'menu') return this.dataset.at === 'low' ? box(600, 500, 820, 580) : box(600, 100, 820, 180);
      return box(0, 0, 0, 0);
    });
    try {
      render(<HelpCorner panelOpen />);
      await act(settle);
      const corner = document.querySelector('.corner-buttons')!;
      const menu = document.createElement('div');
      menu.setAttribute('role', 'menu');
      menu.dataset.at = 'high';
      await act(async () => {
        document.body.append(menu);
        await settle();
      });
      expect(corner.className).toBe('corner-buttons');
      await act(async () => {
        menu.remove();
        menu.dataset.at = 'low';
        document.body.append(menu);
        await settle();
      });
      expect(corner.className).toContain('corner-buttons--aside');
      await act(async () => {
        menu.remove();
        await settle();
      });
      expect(corner.className).toBe('corner-buttons');
    } finally {
      rects.mockRestore();
    }
  });

  it('opens the timed prompt once it is due, and never while the session panel is open', async () => {
    fake.answer('cmd_feedback_prompt_due', true).answer('cmd_mark_feedback_prompt_shown', null);
    const { rerender } = render(<HelpFeedbackButton panelOpen />);
    await act(settle);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.argsOf('cmd_feedback_prompt_due')).toEqual([]);
    rerender(<HelpFeedbackButton panelOpen={false} />);
    await act(settle);
    expect(screen.getByRole('heading', { name: "How's Tessarine working for you?" })).toBeTruthy();
    expect(fake.argsOf('cmd_mark_feedback_prompt_shown')).toHaveLength(1);
  });
});
