// Help and feedback. The support chat is the help site in the user's own browser: no outside
// script ever runs in the page that holds the command bridge.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { HELP_SITE_URL } from '../webAddresses';
import { ChatIcon } from '../ui/icons';
import './help.css';

/** The answer of a build that has no address for feedback: a retry cannot help there. */
export const NO_FEEDBACK_IN_BUILD = 'Feedback cannot be sent from this build of Tessarine: it has no address to send it to.';

/**
 * Hands the help site to the browser. The answer is what to show: the browser may not open
 * (none installed, none set as the default), and only the screen can tell the user so.
 */
export async function openHelpSite(): Promise<string> {
  try {
    await invokeCommand('cmd_open_url', { url: HELP_SITE_URL });
    return `Opening the help site in your browser. If no browser opens, the guides are at ${HELP_SITE_URL}.`;
  } catch (failure) {
    // The back end's sentence already says that no browser opened; it is said once.
    const reason = failureText(failure).trim();
    return `${/[.!?]$/.test(reason) ? reason : `${reason}.`} The help guides are at ${HELP_SITE_URL}.`;
  }
}

/** The help site's notice, shown beside the button that asked for it until it is closed. */
export function useHelpSite(): { notice: string | null; open(): void; dismiss(): void } {
  const [notice, setNotice] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  return {
    notice,
    open: () => {
      void openHelpSite().then((text) => live.current && setNotice(text));
    },
    dismiss: () => setNotice(null),
  };
}

function HelpSiteNotice({ text, onDismiss }: { text: string; onDismiss(): void }) {
  return (
    <div className="help-notice" role="status">
      <p className="small">{text}</p>
      <button type="button" className="link-button small" onClick={onDismiss}>
        Close
      </button>
    </div>
  );
}

export function SupportChatButton() {
  const [tooltip, setTooltip] = useState(false);
  const help = useHelpSite();

  useEffect(() => {
    let live = true;
    invokeCommand('cmd_get_config', { key: 'help_tooltip_seen' }).then(
      (value) => live && setTooltip(value !== '1'),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const dismiss = () => {
    setTooltip(false);
    invokeCommand('cmd_set_config', { key: 'help_tooltip_seen', value: '1' }).catch(() => undefined);
  };

  return (
    <div className="support-chat">
      {help.notice && <HelpSiteNotice text={help.notice} onDismiss={help.dismiss} />}
      {tooltip && (
        <div className="support-chat__tooltip" role="status">
          <div>
            <p>Questions? We're right here.</p>
            <p className="small">Our help site opens in your browser.</p>
          </div>
          <button type="button" className="link-button support-chat__got-it" onClick={dismiss}>
            Got it
          </button>
        </div>
      )}
      <button
        type="button"
        className="round-button"
        aria-label="Chat with us"
        title="Chat with us"
        onClick={() => {
          if (tooltip) dismiss();
          help.open();
        }}
      >
        <ChatIcon />
      </button>
    </div>
  );
}

/**
 * An e-mail is optional; a given one has one at sign with something on both sides and a dot
 * inside the part after it, and no blanks.
 */
export function isValidFeedbackEmail(text: string): boolean {
  const email = text.trim();
  if (email === '') return true;
  return Array.from(email).length <= 254 && /^[^\s@]+@[^\s@]+\.[^\s@]+$/u.test(email);
}

/** The free text a user sends back, with the reminder to leave clients out of it. */
export function FeedbackText({
  id,
  rows,
  label,
  placeholder,
  value,
  onChange,
}: {
  /** The reminder's id, which the text box points to. */
  id: string;
  rows: number;
  label: string;
  placeholder: string;
  value: string;
  onChange(value: string): void;
}) {
  return (
    <>
      <textarea
        className="text-box"
        rows={rows}
        maxLength={1000}
        autoFocus
        aria-label={label}
        aria-describedby={id}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      <p id={id} className="small muted">
        Please don't include client names or any client information.
      </p>
    </>
  );
}

const CATEGORIES = [
  { id: 'bug', label: "Something's broken" },
  { id: 'idea', label: 'An idea' },
  { id: 'praise', label: 'Something you love' },
  { id: 'other', label: 'Other' },
] as const;

export function FeedbackDialog({
  prompted,
  onClose,
  onHelp,
}: {
  prompted: boolean;
  onClose(): void;
  /** Opens the help site; the dialog closes first. */
  onHelp?(): void;
}) {
  const [category, setCategory] = useState<string | null>(null);
  const [message, setMessage] = useState('');
  const [email, setEmail] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState<'with-email' | 'anonymous' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [failedOnce, setFailedOnce] = useState(false);
  const closeTimer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(closeTimer.current), []);

  const emailValid = isValidFeedbackEmail(email);
  // A build without an address for feedback can never send it: no retry is offered.
  const unsendable = error === NO_FEEDBACK_IN_BUILD;
  const canSend = message.trim() !== '' && emailValid && !sending && !unsendable;

  const send = async () => {
    if (!canSend) return;
    setError(null);
    setSending(true);
    const trimmedEmail = email.trim();
    try {
      await invokeCommand('cmd_send_funnel_event', {
        stage: 'feedback',
        survey: message.trim(),
        category: category ?? undefined,
        email: trimmedEmail === '' ? undefined : trimmedEmail,
      });
      setSent(trimmedEmail === '' ? 'anonymous' : 'with-email');
      closeTimer.current = window.setTimeout(onClose, 1400);
    } catch (failure) {
      setError(failureText(failure));
      setFailedOnce(true);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="dialog-layer">
      <div className="dialog feedback" role="dialog" aria-modal="true" aria-labelledby="feedback-title">
        {sent ? (
          <div className="feedback__thanks">
            <h2 id="feedback-title" className="dialog__title">
              Thank you
            </h2>
            <p className="muted">
              {sent === 'with-email'
                ? "Every note helps us make Tessarine better. We'll reply by email."
                : 'Every note helps us make Tessarine better.'}
            </p>
          </div>
        ) : (
          <>
            <h2 id="feedback-title" className="dialog__title">
              {prompted ? "How's Tessarine working for you?" : 'Share feedback'}
            </h2>
            <p className="muted small">
              {prompted
                ? "You've been using Tessarine a few days — we'd love to hear how it's going."
                : "Tell us what's working and what isn't."}{' '}
              Only what you write here is sent, with your email if you add one; your sessions never leave this
              device. Add an email only if you'd like a reply.
            </p>
            <div className="feedback__chips" role="group" aria-label="Category">
              {CATEGORIES.map((entry) => (
                <button
                  key={entry.id}
                  type="button"
                  className={`chip${category === entry.id ? ' chip--selected' : ''}`}
                  aria-pressed={category === entry.id}
                  onClick={() => setCategory((now) => (now === entry.id ? null : entry.id))}
                >
                  {entry.label}
                </button>
              ))}
            </div>
            <FeedbackText
              id="feedback-no-client"
              rows={4}
              label="Feedback"
              placeholder="What's on your mind?"
              value={message}
              onChange={setMessage}
            />
            <input
              className={`text-input${emailValid ? '' : ' text-input--invalid'}`}
              type="email"
              maxLength={254}
              aria-label="Email (optional)"
              aria-invalid={!emailValid}
              placeholder="Email (optional, if you'd like a reply)"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
            />
            {!emailValid && (
              <p className="small error-text">
                That doesn't look like an email address. Leave it blank to send anonymously.
              </p>
            )}
            {error && (
              <p className="error-box" role="alert">
                {error}
              </p>
            )}
            <div className="button-row feedback__footer">
              <button
                type="button"
                className="link-button feedback__urgent"
                onClick={() => {
                  onClose();
                  if (onHelp) onHelp();
                  else void openHelpSite();
                }}
              >
                Need immediate help?
              </button>
              <button type="button" className="button button--secondary" onClick={onClose}>
                {prompted ? 'Not now' : 'Cancel'}
              </button>
              {!unsendable && (
                <button type="button" className="button button--primary" disabled={!canSend} onClick={() => void send()}>
                  {sending ? 'Sending…' : failedOnce ? 'Try again' : 'Send'}
                </button>
              )}
            </div>
          </>
        )}
      </div>
    </div>
  );
}

/** The "?" button: the help site, a feedback form, and the one timed feedback prompt. */
export function HelpFeedbackButton({ panelOpen }: { panelOpen: boolean }) {
  const [card, setCard] = useState(false);
  const [dialog, setDialog] = useState<{ prompted: boolean } | null>(null);
  const dialogOpen = useRef(false);
  dialogOpen.current = dialog !== null;
  const help = useHelpSite();

  useEffect(() => {
    if (panelOpen || dialogOpen.current) return;
    let live = true;
    invokeCommand('cmd_feedback_prompt_due').then(
      (due) => {
        if (!live || due !== true || dialogOpen.current) return;
        invokeCommand('cmd_mark_feedback_prompt_shown').catch(() => undefined);
        setDialog({ prompted: true });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [panelOpen]);

  return (
    <div className="help-button" onMouseEnter={() => setCard(true)} onMouseLeave={() => setCard(false)}>
      {/* One of the two at a time: they take the same place above the button. */}
      {card && !help.notice && (
        <div className="help-button__card">
          <p className="help-button__title">Get help</p>
          <p className="small muted">Opens our help site in your browser. Your therapy data stays on this device.</p>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              help.open();
              setCard(false);
            }}
          >
            Browse help guides
          </button>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              setDialog({ prompted: false });
              setCard(false);
            }}
          >
            Share feedback
          </button>
        </div>
      )}
      {help.notice && <HelpSiteNotice text={help.notice} onDismiss={help.dismiss} />}
      <button type="button" className="round-button round-button--serif" aria-label="Get help" onClick={help.open}>
        ?
      </button>
      {dialog && <FeedbackDialog prompted={dialog.prompted} onClose={() => setDialog(null)} onHelp={help.open} />}
    </div>
  );
}
