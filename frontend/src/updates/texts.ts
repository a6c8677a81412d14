// The texts of the update offer and the release notes.

export const UPDATE_TEXT = {
  checking: 'Online — checking for updates…',
  upToDateVersion: "You're up to date — Tessarine {version} is the latest version.",
  upToDate: "You're up to date.",
  checkFailed: "Couldn't check for updates — you may be offline. Try again in a moment.",
  /** The shell's answer when this build has no update address: nothing was asked. */
  updatesOff: 'Updates are turned off in this build.',
  eyebrow: 'Update available',
  heading: 'Tessarine {version} is here',
  duration: 'About a one-minute install',
  more: '+ {n} more — full notes in Settings after updating',
  updateNow: 'Update now',
  installing: 'Installing — restarts when done…',
  later: 'Later',
  failed: 'Update failed — please quit and reopen Tessarine to try again.',
  dontQuit: "Don't quit Tessarine during the install.",
  footer: 'Installs and restarts Tessarine. Your notes are untouched.',
  banner: 'Update available — v{version}',
  installRestart: 'Install & restart',
  installingShort: 'Installing…',
  busyTitle: 'Tessarine is still working',
  busyMessage:
    'Installing restarts Tessarine, which stops {work}. Wait until it is done, or install now anyway.',
  busyRecording: 'the recording',
  busyTranscription: 'the transcription',
  busyNotes: 'the notes being written',
  busyInstall: 'Install anyway',
  busyWait: 'Wait',
  whatsNew: "What's new in v{version}",
  dismiss: 'Dismiss',
  earlierOne: '+ {n} earlier release — see Settings → Account',
  earlierMany: '+ {n} earlier releases — see Settings → Account',
  service: 'Application Updates',
} as const;

export function fillText(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (all, key: string) => (key in values ? String(values[key]) : all));
}
