// Operations of the desktop shell itself: native dialogs, the process, the window and the
// updater. They travel over the same bridge as the back end's commands.

import { invokeCommand } from './client';
import type { AvailableUpdate, FileFilter, MessageButtons } from './records';
import { listenEvent, type Unlisten } from '../events/backend';

export interface OpenFileDialogOptions {
  filters?: FileFilter[];
  multiple?: boolean;
}

/** One path, a list of paths, or null when the dialog was cancelled. */
export function openFileDialog(options: OpenFileDialogOptions = {}) {
  return invokeCommand('shell_open_file_dialog', { ...options });
}

/** The first chosen path of an open dialog's answer, or null when nothing was chosen. */
export function firstPath(answer: string | string[] | null): string | null {
  if (Array.isArray(answer)) return answer[0] ?? null;
  return answer;
}

export interface SaveFileDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

/** The chosen path, or null when the dialog was cancelled. */
export function saveFileDialog(options: SaveFileDialogOptions = {}) {
  return invokeCommand('shell_save_file_dialog', { ...options });
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning';
  buttons?: MessageButtons;
}

/** Shows a native message box and settles with the label of the button pressed. */
export function messageDialog(message: string, options: MessageDialogOptions = {}) {
  return invokeCommand('shell_message_dialog', { message, ...options });
}

export interface ConfirmDialogOptions {
  title?: string;
  kind?: 'info' | 'warning';
  okLabel?: string;
  cancelLabel?: string;
}

/** Asks OK or Cancel; true exactly when OK was pressed. A text argument is the title. */
export async function confirmDialog(
  message: string,
  titleOrOptions: string | ConfirmDialogOptions = {},
): Promise<boolean> {
  const options = typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions;
  const custom = options.okLabel !== undefined || options.cancelLabel !== undefined;
  const okLabel = options.okLabel ?? 'Ok';
  const pressed = await messageDialog(message, {
    title: options.title,
    kind: options.kind,
    buttons: custom ? { ok: okLabel, cancel: options.cancelLabel ?? 'Cancel' } : 'OkCancel',
  });
  return pressed === okLabel;
}

export function exitProcess(code = 0) {
  return invokeCommand('shell_exit', { code });
}

export function restartProcess() {
  return invokeCommand('shell_restart');
}

export interface CloseRequest {
  /** Keeps the window open. */
  preventDefault(): void;
}

type CloseHandler = (request: CloseRequest) => void | Promise<void>;

const closeHandlers = new Set<CloseHandler>();
let closeListener: Promise<Unlisten> | undefined;

async function onCloseRequest(): Promise<void> {
  let prevented = false;
  const request: CloseRequest = { preventDefault: () => (prevented = true) };
  for (const handler of [...closeHandlers]) await handler(request);
  if (!prevented) await currentWindow.destroy();
}

/** Drops a close handler; with the last one gone the shell closes the window by itself again. */
function dropCloseHandler(handler: CloseHandler, tellShell: boolean): void {
  if (!closeHandlers.delete(handler) || closeHandlers.size > 0) return;
  closeListener?.then((stop) => stop(), () => undefined);
  closeListener = undefined;
  if (tellShell) {
    invokeCommand('shell_window_intercept_close', { enabled: false }).catch(() => undefined);
  }
}

/** The page's own window. */
export const currentWindow = {
  /**
   * While at least one handler is subscribed, the shell keeps the window open when the user
   * closes it and asks the page; the window closes unless a handler prevents it.
   */
  async onCloseRequested(handler: CloseHandler): Promise<() => void> {
    closeHandlers.add(handler);
    closeListener ??= listenEvent('window-close-requested', () => {
      onCloseRequest().catch((error) => console.error('window close failed', error));
    });
    try {
      await closeListener;
      await invokeCommand('shell_window_intercept_close', { enabled: true });
    } catch (error) {
      dropCloseHandler(handler, false);
      throw error;
    }
    return () => dropCloseHandler(handler, true);
  },
  /** Closes the window without another close request, which ends the application. */
  destroy() {
    return invokeCommand('shell_window_destroy');
  },
};

export interface Update extends AvailableUpdate {
  downloadAndInstall(): Promise<void>;
}

/** Asks the updater for a newer release; null when the running one is the latest. */
export async function checkForUpdate(headers: Record<string, string>): Promise<Update | null> {
  const found = await invokeCommand('shell_update_check', { headers });
  if (!found) return null;
  return {
    ...found,
    downloadAndInstall: async () => {
      await invokeCommand('shell_update_download_and_install', { version: found.version });
    },
  };
}
