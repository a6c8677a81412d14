// Presentation choices kept in the web view's local storage. A missing or unreadable value means
// the default, and a failed write is ignored: none of this is worth an error.

export function readFlag(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

export function writeFlag(key: string, on: boolean): void {
  try {
    window.localStorage.setItem(key, on ? '1' : '0');
  } catch {
    // The choice only lasts until the page reloads.
  }
}
