import { describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { listenEvent, Subscriptions } from './backend';
import { emitWindowEvent, onWindowEvent } from './window';

const fake = installFakeBridge();

describe('listenEvent', () => {
  it('hands each event over with its name, its subscription id and its payload', async () => {
    const heard: unknown[] = [];
    const first = await listenEvent('notes-token', (event) => heard.push(event));
    const second = await listenEvent('notes-token', (event) => heard.push(event));
    fake.emit('notes-token', { session_id: 's1', token: 'Cl' });
    expect(heard).toHaveLength(2);
    expect(heard[0]).toMatchObject({ event: 'notes-token', payload: { session_id: 's1', token: 'Cl' } });
    const [a, b] = heard as { id: number }[];
    expect(a.id).not.toBe(b.id);
    first();
    second();
    second();
    expect(fake.listenerCount()).toBe(0);
  });
});

describe('the subscriptions of a view', () => {
  it('ends a subscription that stands only after the view went away', async () => {
    const handler = vi.fn();
    const view = new Subscriptions();
    view.listen('transcription-done', handler);
    view.listen('transcription-error', handler);
    view.close();
    await settle();
    expect(fake.listenerCount()).toBe(0);
    fake.emit('transcription-done', { session: { id: 's1' } });
    expect(handler).not.toHaveBeenCalled();
  });

  it('ends every subscription at once when the view goes away', async () => {
    const view = new Subscriptions();
    view.listen('recording-level', () => undefined);
    view.listen('loopback-level', () => undefined);
    await view.ready();
    expect(fake.listenerCount()).toBe(2);
    view.close();
    expect(fake.listenerCount()).toBe(0);
  });

  it('drops a subscription that failed and keeps the others', async () => {
    const view = new Subscriptions();
    view.add(Promise.reject(new Error('refused')));
    view.listen('mic-quiet-warning', () => undefined);
    await view.ready();
    expect(fake.listenerCount('mic-quiet-warning')).toBe(1);
    view.close();
  });
});

describe('window-level events', () => {
  it('reach every listener at once, with the detail, until they stop listening', () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = onWindowEvent('patient-archived', a);
    const stopB = onWindowEvent('patient-archived', b);
    const other = onWindowEvent('patient-deleted', a);
    emitWindowEvent('patient-archived', 'p1');
    expect(a).toHaveBeenCalledWith('p1');
    expect(b).toHaveBeenCalledWith('p1');
    stopA();
    emitWindowEvent('patient-archived', 'p2');
    emitWindowEvent('profile-updated');
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    stopB();
    other();
  });

  it('never cross the bridge', () => {
    emitWindowEvent('offices-updated');
    expect(fake.calls).toHaveLength(0);
  });
});
