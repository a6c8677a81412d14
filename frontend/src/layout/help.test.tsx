import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { HELP_SITE_URL } from '../webAddresses';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { FeedbackDialog, HelpFeedbackButton, isValidFeedbackEmail, NO_FEEDBACK_IN_BUILD, SupportChatButton } from './help';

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

  it.each([
    ['Chat with us', () => render(<SupportChatButton />)],
    ['Get help', () => render(<HelpFeedbackButton panelOpen />)],
  ])('"%s" says on screen when no browser opens, and where the guides are', async (name, show) => {
    fake
      .answer('cmd_get_config', '1')
      .answer('cmd_open_url', () => {
        throw 'No web browser could be opened on this computer';
      });
    show();
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name }));
    await act(settle);
    // The reason once, and not under the hover card, which takes the same place.
    expect(screen.getByRole('status').textContent).toContain(
      `No web browser could be opened on this computer. The help guides are at ${HELP_SITE_URL}.`,
    );
    const button = document.querySelector('.help-button');
    if (button) fireEvent.mouseEnter(button);
    expect(screen.queryByText('Browse help guides')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('status')).toBeNull();
    if (button) expect(screen.getByText('Browse help guides')).toBeTruthy();
  });

  it('"Browse help guides" says where the guides are in case the browser does not come up', async () => {
    fake.answer('cmd_open_url', null);
    render(<HelpFeedbackButton panelOpen />);
    fireEvent.mouseEnter(document.querySelector('.help-button')!);
    fireEvent.click(screen.getByRole('button', { name: 'Browse help guides' }));
    await act(settle);
    expect(fake.argsOf('cmd_open_url')).toEqual([{ url: HELP_SITE_URL }]);
    expect(screen.getByRole('status').textContent).toContain(`If no browser opens, the guides are at ${HELP_SITE_URL}.`);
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
