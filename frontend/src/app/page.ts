// The page itself, behind one object so tests can see a reload without performing it.

export const page = {
  reload(): void {
    window.location.reload();
  },
};
