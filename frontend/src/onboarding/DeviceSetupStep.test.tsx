import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { NotesModelStatus, OnboardingStatus } from '../api/records';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { DeviceSetupStep } from './DeviceSetupStep';

const fake = installFakeBridge();

const NOTHING: OnboardingStatus = { completed: false, has_whisper_model: false, llama_ready: false, has_llama_model: false };
const EVERYTHING: OnboardingStatus = { completed: false, has_whisper_model: true, llama_ready: true, has_llama_model: true };

function notesStatus(over: Partial<NotesModelStatus> = {}): NotesModelStatus {
  return {
    active: 'lite',
    override: 'auto',
    total_ram_gb: 16,
    ram_floor_gb: 8,
    gpu_class: 'none',
    pro_recommended_gb: 24,
    faster_tier_hint: false,
    pro_downloaded: false,
    lite_downloaded: false,
    ...over,
  };
}

function device({ free = 50e9 as number | null, speakersReady = false, notes = notesStatus() as NotesModelStatus | Error } = {}) {
  fake
    .answer('cmd_get_notes_model_status', () => {
      if (notes instanceof Error) throw notes.message;
      return notes;
    })
    .answer('cmd_free_disk_space', free)
    .answer('cmd_speakrs_supported', false)
    .answer('cmd_sherpa_models_status', { segmentation_ready: speakersReady, embedding_ready: speakersReady, ready: speakersReady });
}

async function show(status: OnboardingStatus) {
  const onNext = vi.fn();
  const view = render(<DeviceSetupStep status={status} onNext={onNext} />);
  await act(settle);
  return { ...view, onNext };
}

async function press(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(settle);
}

async function choose(label: string) {
  fireEvent.click(screen.getByRole('radio', { name: new RegExp(label) }));
  await act(settle);
}

function row(title: string) {
  return screen.getByText(title, { selector: '.device-setup-row__title' }).closest('li') as HTMLElement;
}

/** A command that answers only when the test says so. */
function held<T = null>() {
  let settleIt!: { resolve(v: T): void; reject(e: unknown): void };
  const promise = new Promise<T>((resolve, reject) => (settleIt = { resolve, reject }));
  return { promise, ...settleIt };
}

describe('the on-device setup', () => {
  it('goes straight to the ready page when everything is installed', async () => {
    device({ speakersReady: true });
    const { onNext } = await show(EVERYTHING);
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    await press('Continue');
    expect(onNext).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('cmd_download_whisper_model')).toEqual([]);
  });

  it('shows "Checking your device…" until the speaker check has answered', async () => {
    device();
    fake.answer('cmd_sherpa_models_status', () => new Promise(() => undefined));
    await show(EVERYTHING);
    expect(screen.getByRole('heading', { name: 'Checking your device…' })).toBeTruthy();
  });

  it('with only the speaker models missing lists one entry and draws no breadcrumb', async () => {
    device();
    await show(EVERYTHING);
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '1Speaker separationLabels who said what. Optional.',
    ]);
    await press("Let's go");
    expect(screen.getByRole('heading', { name: 'Speaker separation' })).toBeTruthy();
    expect(screen.queryByRole('list', { name: 'Setup steps' })).toBeNull();
    await choose('Skip for now');
    await press('Start download');
    // Nothing to fetch: the page opens finished with the skipped row.
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    expect(within(row('Speaker separation')).getByText('Skipped')).toBeTruthy();
    expect(screen.queryByText('Transcription')).toBeNull();
    expect((screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('at 3.0 GB free refuses to start the speech model download, and checks again', async () => {
    device({ free: 3.0e9, speakersReady: true });
    await show({ ...EVERYTHING, has_whisper_model: false });
    await press("Let's go");
    await choose('More accurate');
    expect(screen.getByText(/Not enough space: 3.0 GB free, about 3.1 GB needed\./)).toBeTruthy();
    const start = screen.getByRole('button', { name: 'Start download' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    await choose('Faster, smaller');
    expect(screen.getByText('About 466 MB to download · 3.0 GB free')).toBeTruthy();
    expect(start.disabled).toBe(false);
    await choose('More accurate');
    fake.answer('cmd_free_disk_space', 20e9);
    await press('Check again');
    expect(screen.getByText('About 1.6 GB to download · 20.0 GB free')).toBeTruthy();
    expect(start.disabled).toBe(false);
  });

  it('stops the chain at a failed speech model download and Retry resumes there', async () => {
    device();
    let whisperAttempts = 0;
    const speech = [held(), held()];
    fake
      .answer('cmd_download_whisper_model', () => speech[whisperAttempts++].promise)
      .answer('cmd_set_notes_model_override', null)
      .answer('cmd_download_llama_model', null)
      .answer('cmd_download_sherpa_models', null);
    const { onNext } = await show(NOTHING);
    expect(screen.getByText(/Up to 6\.6 GB to download · 50\.0 GB free/)).toBeTruthy();
    await press("Let's go");
    expect(screen.getByRole('list', { name: 'Setup steps' }).textContent).toBe('TranscriptionNotesSpeakers');
    await choose('More accurate');
    await press('Continue');
    await choose('Pro');
    await press('Continue');
    await choose('Add speaker separation');
    await press('Start download');
    expect(screen.getByRole('heading', { name: 'Setting up your device' })).toBeTruthy();
    expect(screen.getByText('3 downloads, one after another. You can leave this screen open and come back.')).toBeTruthy();

    await act(async () => {
      fake.emit('whisper-download-progress', { filename: 'ggml-large-v3-turbo.bin', downloaded: 400_000_000, total: 1_600_000_000 });
    });
    expect(within(row('Transcription')).getByText('400 MB of 1.6 GB · 25%')).toBeTruthy();
    await act(async () => {
      speech[0].reject('Transcription model failed integrity check; the file has been removed. sha256 mismatch');
      await settle();
    });
    expect(within(row('Transcription')).getByText(/failed integrity check/)).toBeTruthy();
    expect(within(row('Note generation')).getByText('Pro · 5.0 GB · Waiting')).toBeTruthy();
    expect(within(row('Speaker separation')).getByText('30 MB · Waiting')).toBeTruthy();
    expect(fake.argsOf('cmd_download_llama_model')).toEqual([]);
    expect((screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement).disabled).toBe(true);
    expect(fake.listenerCount('whisper-download-progress')).toBe(0);

    await press('Retry');
    expect(within(row('Transcription')).getByText('More accurate · 1.6 GB · Downloading')).toBeTruthy();
    expect(fake.argsOf('cmd_download_whisper_model')).toEqual([{ name: 'large-v3-turbo' }, { name: 'large-v3-turbo' }]);
    await act(async () => {
      speech[1].resolve(null);
      await settle();
      await settle();
    });
    expect(fake.argsOf('cmd_set_notes_model_override')).toEqual([{ overrideVal: 'pro' }]);
    expect(fake.argsOf('cmd_download_llama_model')).toEqual([{ tier: 'pro' }]);
    expect(fake.argsOf('cmd_download_sherpa_models')).toHaveLength(1);
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    expect(within(row('Transcription')).getByText('More accurate · 1.6 GB · Ready')).toBeTruthy();
    await press('Continue');
    expect(onNext).toHaveBeenCalledTimes(1);
  });

  it('lets a failed speaker download be skipped, which finishes the setup', async () => {
    device();
    fake.answer('cmd_download_sherpa_models', () => {
      throw 'Speaker models could not be downloaded.';
    });
    await show(EVERYTHING);
    await press("Let's go");
    await choose('Add speaker separation');
    await press('Start download');
    expect(within(row('Speaker separation')).getByText('Speaker models could not be downloaded.')).toBeTruthy();
    expect(screen.getByText('Finish or skip speaker separation to continue')).toBeTruthy();
    await press('Skip for now');
    expect(within(row('Speaker separation')).getByText('Skipped')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement).disabled).toBe(false);
  });

  // Every part that fails can be passed over: the parts after it still download, and the
  // setup finishes with the failed one skipped.
  it.each([
    ['Transcription', 'cmd_download_whisper_model', 'Transcription model failed integrity check; the file has been removed. Check the internet connection, then try the download again.'],
    ['Note generation', 'cmd_download_llama_model', 'Notes engine failed integrity check; the file has been removed. Check the internet connection, then try the download again.'],
    ['Speaker separation', 'cmd_download_sherpa_models', 'Download interrupted: the connection was reset'],
  ])('a failed %s download offers Retry and Skip for now, and skipping it goes on', async (title, command, sentence) => {
    device();
    const calls: Record<string, number> = {};
    for (const name of ['cmd_download_whisper_model', 'cmd_download_llama_model', 'cmd_download_sherpa_models']) {
      fake.answer(name, () => {
        calls[name] = (calls[name] ?? 0) + 1;
        if (name === command) throw sentence;
        return null;
      });
    }
    fake.answer('cmd_set_notes_model_override', null);
    const { onNext } = await show(NOTHING);
    await press("Let's go");
    await choose('More accurate');
    await press('Continue');
    await choose('Standard');
    await press('Continue');
    await choose('Add speaker separation');
    await press('Start download');

    const failed = row(title);
    expect(failed.dataset.state).toBe('error');
    expect(within(failed).getByText(sentence)).toBeTruthy();
    expect(within(failed).getByText('Retry, or skip it for now and set it up later in Settings.')).toBeTruthy();
    expect(within(failed).getByRole('button', { name: 'Retry' })).toBeTruthy();
    const continueButton = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    expect(continueButton.disabled).toBe(true);

    fireEvent.click(within(failed).getByRole('button', { name: 'Skip for now' }));
    await act(async () => {
      await settle();
      await settle();
    });
    expect(row(title).dataset.state).toBe('skipped');
    expect(within(row(title)).getByText('Skipped')).toBeTruthy();
    // The failed part was asked once and not again; every other part was fetched after it.
    expect(calls).toEqual({ cmd_download_whisper_model: 1, cmd_download_llama_model: 1, cmd_download_sherpa_models: 1 });
    for (const other of ['Transcription', 'Note generation', 'Speaker separation'].filter((t) => t !== title)) {
      expect(row(other).dataset.state).toBe('ready');
    }
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    expect(continueButton.disabled).toBe(false);
    await press('Continue');
    expect(onNext).toHaveBeenCalledTimes(1);
  });

  it('a skipped part is not fetched again when a later part is retried', async () => {
    device();
    const speakers = held();
    fake
      .answer('cmd_download_whisper_model', () => {
        throw 'Download interrupted: the connection was reset';
      })
      .answer('cmd_download_sherpa_models', () => speakers.promise);
    await show({ ...EVERYTHING, has_whisper_model: false });
    await press("Let's go");
    await choose('Faster, smaller');
    await press('Continue');
    await choose('Add speaker separation');
    await press('Start download');
    await press('Skip for now');
    expect(row('Speaker separation').dataset.state).toBe('downloading');
    expect(screen.getByText('Finish or skip speaker separation to continue')).toBeTruthy();
    await act(async () => {
      speakers.reject('Speaker models could not be downloaded.');
      await settle();
    });
    // Both parts now failed or skipped: the speaker row can be retried, which fetches only it.
    fake.answer('cmd_download_sherpa_models', null);
    await press('Retry');
    expect(fake.argsOf('cmd_download_whisper_model')).toHaveLength(1);
    expect(row('Transcription').dataset.state).toBe('skipped');
    expect(row('Speaker separation').dataset.state).toBe('ready');
    expect((screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('explains a device too small for notes and finishes without them', async () => {
    device({ speakersReady: true, notes: notesStatus({ active: null, total_ram_gb: 6.4 }) });
    await show({ ...EVERYTHING, has_llama_model: false });
    await press("Let's go");
    expect(
      screen.getByText(/This device has 6 GB of RAM\. Note generation needs at least 8 GB\./),
    ).toBeTruthy();
    await press('Continue');
    expect(within(row('Note generation')).getByText('Unavailable on this device')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Your device is ready' })).toBeTruthy();
    expect(fake.argsOf('cmd_download_llama_model')).toEqual([]);
  });

  it('offers a retry and a way past a notes status that could not be read', async () => {
    device({ speakersReady: true, notes: new Error('Could not read the notes model status.') });
    await show({ ...EVERYTHING, has_llama_model: false });
    await press("Let's go");
    expect(screen.getByRole('alert').textContent).toBe('Could not read the notes model status.');
    fake.answer('cmd_get_notes_model_status', notesStatus({ active: 'pro', total_ram_gb: 32 }));
    await press('Try again');
    // The recommended tier stands first once the status is read.
    expect(screen.getAllByRole('radio').map((radio) => (radio as HTMLInputElement).value)).toEqual(['pro', 'lite']);
  });

  it('skipping note generation after a failed status read leaves no dead end', async () => {
    device({ speakersReady: true, notes: new Error('Could not read the notes model status.') });
    const { onNext } = await show({ ...EVERYTHING, has_llama_model: false });
    await press("Let's go");
    await press('Skip note generation for now');
    expect(within(row('Note generation')).getByText('Skipped')).toBeTruthy();
    await press('Continue');
    expect(onNext).toHaveBeenCalledTimes(1);
  });

  it('warns about Pro on a computer below its recommended memory', async () => {
    device({ speakersReady: true, notes: notesStatus({ active: 'lite', total_ram_gb: 15.7 }) });
    await show({ ...EVERYTHING, has_llama_model: false });
    await press("Let's go");
    expect(screen.queryByText(/may run out of memory/)).toBeNull();
    await choose('Pro');
    expect(screen.getByText('This model may run out of memory on a 16 GB device.')).toBeTruthy();
  });
});
