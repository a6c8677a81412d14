// The session panel's own texts. {term}, {Term} and {terms} are the terminology word.

export const PANEL_TEXT = {
  closePanel: 'Close panel',
  hidePanel: 'Hide panel',
  hidePanelHint: 'The session carries on; open it again from the bar at the top or its session card.',
  session: 'Session',
  moveToAnother: 'Move to another {term}',
  // Status strip
  ready: 'Ready',
  recording: 'Recording',
  paused: 'Paused',
  transcribing: 'Transcribing…',
  transcribed: 'Transcribed',
  queued: 'Queued',
  generating: 'Generating notes…',
  review: 'Review',
  noteNotWritten: 'No note yet',
  finalized: 'Finalized',
  // Set-up form
  micInUse: "Another app is using your microphone — defaulted to Telehealth in case it's a browser-based session (Doxy, Google Meet, etc.).",
  individual: 'Individual',
  couples: 'Couples',
  beta: 'Beta',
  inPerson: 'In-Person',
  telehealth: 'Telehealth',
  cptCode: 'CPT code',
  dictating: 'Dictating an earlier session',
  sessionDate: 'Session date',
  sessionStart: 'Session start time',
  sessionEnd: 'Session end time',
  headphonesBefore: 'For the best results, use ',
  headphones: 'headphones',
  headphonesAfter: ' during telehealth sessions.',
  record: 'Record',
  typeInstead: 'No recording? Type notes instead',
  openAudioSettings: 'Open audio settings →',
  pauseNotesTitle: 'Pause note generation?',
  pauseNotesText:
    "This computer doesn't have enough memory to record and generate a note at the same time. Starting the recording will pause the current note, and it will resume after you stop.",
  cancel: 'Cancel',
  startRecording: 'Start recording',
  // Recording view
  pause: 'Pause',
  resume: 'Resume',
  stop: 'Stop',
  saving: 'Saving…',
  liveTranscript: 'Live Transcript',
  // The live pieces carry no speaker: the voices are told apart over the whole recording.
  liveSpeakersLater: 'Who said what is worked out when the recording stops.',
  // No time is promised: how soon the first part is transcribed depends on the machine's load.
  firstChunk: 'First transcript chunk arrives after ~60s…',
  farEndAudio: '{Term} audio',
  speakersFallback:
    "Recording through your microphone — you're on speakers, so your {term} is picked up that way. For the highest-quality {term} audio, plug in headphones before starting the session.",
  captureOff: 'Call audio capture is off',
  captureOffRest:
    ' — your {term} can only be heard through your speakers picking up on your microphone. Use speakers (not headphones), and expect reduced recording quality.',
  enableCapture: 'Enable "Capture system audio" in Settings → Recording.',
  reopenAfterPermission:
    'If you just enabled the permission in your system settings, quit and reopen Tessarine to finish turning it on.',
  quietTitle: 'Your microphone is barely picking anything up.',
  quietText:
    'Check the input device and its volume in your system sound settings — the session is recording, but the transcript will be empty if this continues.',
  // Transcribing view
  processing: 'Processing audio…',
  starting: 'Starting…',
  refining: 'Refining transcript…',
  afterStopWaiting: 'Transcribing the part of the recording the live transcript has not reached yet…',
  afterStopLeft: 'Transcribing the rest of the recording — {n} parts left',
  afterStopOneLeft: 'Transcribing the rest of the recording — 1 part left',
  afterStopJoining: 'Putting the transcript together…',
  refined: 'Transcript refined ✓',
  // Auto-stop
  autoStopTitle: 'Recording ends in 2 minutes',
  autoStopText: 'Auto-stop will end this recording soon. Want to keep going?',
  addMinutes: '+{n} min',
  endNow: 'End Recording Now',
  endNowAsk: 'End recording now?',
  yesEnd: 'Yes, end',
  dismiss: 'Dismiss',
} as const;

/** A failure that concerns the microphone or its permission carries the way to the settings. */
export function pointsToAudioSettings(text: string): boolean {
  return /microphone|audio|permission|device/i.test(text);
}
