import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, settle } from '../test/fakeBridge';

// The relay lives for the whole page, so each test loads a fresh copy of the modules.
let fake: FakeBridge;
let relay: typeof import('./notesKeptRelay');
let windowEvents: typeof import('./window');

beforeEach(async () => {
  vi.resetModules();
  fake = new FakeBridge();
  (await import('../bridge/bridge')).setBridge(fake);
  relay = await import('./notesKeptRelay');
  windowEvents = await import('./window');
});

const done = (id: string, kept: unknown) => ({ session: { id, status: 'notes-ready' }, kept });

describe('notesKeptRelay', () => {
  it('subscribes once however often a note editor opens', async () => {
    await Promise.all([relay.startNotesKeptRelay(), relay.startNotesKeptRelay()]);
    await relay.startNotesKeptRelay();
    expect(fake.listenerCount('notes-done')).toBe(1);
  });

  it('remembers the kept fields per session and hands them out once', async () => {
    await relay.startNotesKeptRelay();
    fake.emit('notes-done', done('s1', ['subjective', 'plan']));
    fake.emit('notes-done', done('s2', ['data']));
    fake.emit('notes-done', done('s1', ['plan']));
    expect(relay.takeKeptFields('s1')).toEqual(['plan']);
    expect(relay.takeKeptFields('s1')).toEqual([]);
    expect(relay.takeKeptFields('s2')).toEqual(['data']);
  });

  it('remembers the fields a generation left empty, apart from the kept ones', async () => {
    await relay.startNotesKeptRelay();
    fake.emit('notes-done', { ...done('s1', ['plan']), empty_fields: ['objective', 7, 'assessment'] });
    fake.emit('notes-done', { ...done('s2', []), empty_fields: 'plan' });
    expect(relay.takeEmptyFields('s1')).toEqual(['objective', 'assessment']);
    expect(relay.takeEmptyFields('s1')).toEqual([]);
    expect(relay.takeKeptFields('s1')).toEqual(['plan']);
    expect(relay.takeEmptyFields('s2')).toEqual([]);
    // A later generation that left nothing empty forgets the earlier one's.
    fake.emit('notes-done', { ...done('s1', []), empty_fields: ['plan'] });
    fake.emit('notes-done', { ...done('s1', []), empty_fields: [] });
    expect(relay.takeEmptyFields('s1')).toEqual([]);
  });

  it.each([['missing', undefined], ['not a list', 'plan'], ['empty', []]])(
    'forgets the session when kept is %s and still tells the editors',
    async (_, kept) => {
      const heard = vi.fn();
      const stop = windowEvents.onWindowEvent('notes-kept', heard);
      await relay.startNotesKeptRelay();
      fake.emit('notes-done', done('s1', ['plan']));
      fake.emit('notes-done', done('s1', kept));
      expect(relay.takeKeptFields('s1')).toEqual([]);
      expect(heard).toHaveBeenCalledTimes(2);
      expect(heard).toHaveBeenLastCalledWith({ id: 's1', status: 'notes-ready' });
      stop();
    },
  );

  it('tries again after a failed subscription', async () => {
    const listen = vi.spyOn(fake, 'listen').mockImplementationOnce(() => {
      throw new Error('bridge gone');
    });
    await relay.startNotesKeptRelay();
    expect(fake.listenerCount('notes-done')).toBe(0);
    await relay.startNotesKeptRelay();
    await settle();
    expect(listen).toHaveBeenCalledTimes(2);
    expect(fake.listenerCount('notes-done')).toBe(1);
  });
});
