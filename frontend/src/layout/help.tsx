// Help and feedback. The support chat is the help site in the user's own browser: no outside
// script ever runs in the page that holds the command bridge.

import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { HELP_SITE_URL } from '../webAddresses';
import { ChatIcon } from '../ui/icons';
import { usePointerDownOutside } from '../ui/outside';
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

// One notice for the whole corner: both buttons open the same site, and a second press says
// nothing new, so a second request replaces the first notice instead of stacking another.
let sharedNotice: { text: string; press: number } | null = null;
let presses = 0;
const noticeListeners = new Set<() => void>();
function setSharedNotice(text: string | null): void {
  sharedNotice = text === null ? null : { text, press: ++presses };
  for (const listener of [...noticeListeners]) listener();
}
function subscribeNotice(listener: () => void): () => void {
  noticeListeners.add(listener);
  return () => noticeListeners.delete(listener);
}
const openSharedNotice = () => {
  void openHelpSite().then(setSharedNotice);
};
const dismissSharedNotice = () => setSharedNotice(null);

/** How long the notice stays when nothing closes it first. */
export const HELP_NOTICE_MS = 10_000;

/** The help site's notice of the corner, shared by its buttons, until it is closed. */
export function useHelpSite(): { notice: string | null; press: number; open(): void; dismiss(): void } {
  const notice = useSyncExternalStore(subscribeNotice, () => sharedNotice);
  return { notice: notice?.text ?? null, press: notice?.press ?? 0, open: openSharedNotice, dismiss: dismissSharedNotice };
}

/**
 * Closes a floating card on Escape, on a press outside `element` and when `page` changes, the
 * way every other floating card of the window closes.
 */
function useClosesLikeACard(element: RefObject<HTMLElement | null>, open: boolean, close: () => void, page?: string) {
  const latest = useRef(close);
  latest.current = close;
  usePointerDownOutside(element, () => {
    if (open) latest.current();
  });
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') latest.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);
  // A page change closes the card only when it is open: closing a closed card would also hold
  // it shut until the pointer next leaves, so the next hover would show nothing.
  const isOpen = useRef(open);
  isOpen.current = open;
  const shownOn = useRef(page);
  useEffect(() => {
    if (shownOn.current !== page) {
      shownOn.current = page;
      if (isOpen.current) latest.current();
    }
  }, [page]);
}

function HelpSiteNotice({ text, press, onDismiss, page }: { text: string; press: number; onDismiss(): void; page?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useClosesLikeACard(box, true, onDismiss, page);
  // Each press shows its notice for the whole time again.
  useEffect(() => {
    const timer = window.setTimeout(onDismiss, HELP_NOTICE_MS);
    return () => window.clearTimeout(timer);
  }, [press, onDismiss]);
  return (
    <div ref={box} className="help-notice" role="status">
      <p className="small">{text}</p>
      <button type="button" className="link-button small" onClick={onDismiss}>
        Close
      </button>
    </div>
  );
}

/** `page`: the route shown, so that a change of page closes what floats in the corner. */
export function SupportChatButton({ page }: { page?: string } = {}) {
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

  // The notice belongs to the corner that shows it: it goes with it.
  useEffect(() => () => setSharedNotice(null), []);

  const dismiss = () => {
    setTooltip(false);
    invokeCommand('cmd_set_config', { key: 'help_tooltip_seen', value: '1' }).catch(() => undefined);
  };

  return (
    <div className="support-chat">
      {/* The corner's one notice, for either button; it takes the tooltip's place while shown. */}
      {help.notice && <HelpSiteNotice text={help.notice} press={help.press} onDismiss={help.dismiss} page={page} />}
      {tooltip && !help.notice && (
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
export function HelpFeedbackButton({ panelOpen, page }: { panelOpen: boolean; page?: string }) {
  const [card, setCard] = useState(false);
  // Closed by Escape or a press outside: it opens again only once the pointer has left.
  const [held, setHeld] = useState(false);
  const [dialog, setDialog] = useState<{ prompted: boolean } | null>(null);
  const dialogOpen = useRef(false);
  dialogOpen.current = dialog !== null;
  const help = useHelpSite();
  const area = useRef<HTMLDivElement>(null);
  useClosesLikeACard(
    area,
    card,
    () => {
      setCard(false);
      setHeld(true);
    },
    page,
  );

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
    <div
      ref={area}
      className="help-button"
      onMouseEnter={() => !held && setCard(true)}
      onMouseLeave={() => {
        setCard(false);
        setHeld(false);
      }}
    >
      {/* Not beside the notice: the two would say the same. */}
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
      <button
        type="button"
        className="round-button round-button--serif"
        aria-label="Get help"
        onClick={() => {
          setCard(false);
          setHeld(true);
          help.open();
        }}
      >
        ?
      </button>
      {dialog && <FeedbackDialog prompted={dialog.prompted} onClose={() => setDialog(null)} onHelp={help.open} />}
    </div>
  );
}

/** Whether two boxes share any point. */
function overlaps(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

/**
 * Whether an open menu or list of choices reaches under the corner: the corner then steps aside
 * while it is open, so the choice under it can be made. Pages leave a strip at their foot for the
 * corner, but a menu opened near the bottom floats over that strip.
 */
function useCornerYields(corner: RefObject<HTMLElement | null>): boolean {
  const [yields, setYields] = useState(false);
  useEffect(() => {
    const check = () => {
      const box = corner.current?.getBoundingClientRect();
      if (!box) return;
      const open = document.querySelectorAll('[role="menu"], [role="listbox"]');
      setYields([...open].some((element) => !corner.current?.contains(element) && overlaps(element.getBoundingClientRect(), box)));
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', check);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', check);
    };
  }, [corner]);
  return yields;
}

/** The two buttons of the main window's corner, and their one notice. */
export function HelpCorner({ panelOpen, page }: { panelOpen: boolean; page?: string }) {
  const corner = useRef<HTMLDivElement>(null);
  const yields = useCornerYields(corner);
  return (
    <div ref={corner} className={yields ? 'corner-buttons corner-buttons--aside' : 'corner-buttons'}>
      <SupportChatButton page={page} />
      <HelpFeedbackButton panelOpen={panelOpen} page={page} />
    </div>
  );
}
