// Subscriptions tied to a component's life: made when it mounts (and again when one of the
// given dependencies changes, such as the session it shows), ended when it goes away.

import { useEffect, useRef, type DependencyList } from 'react';
import { Subscriptions, type BackendEvent, type BackendEventName, type BackendEvents } from './backend';
import { onWindowEvent, type WindowEventName, type WindowEvents } from './window';

export function useBackendEvent<K extends BackendEventName>(
  name: K,
  handler: (event: BackendEvent<BackendEvents[K]>) => void,
  deps: DependencyList = [],
): void {
  // The latest handler is called, so a re-render does not cost a new subscription.
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const subscriptions = new Subscriptions();
    subscriptions.listen(name, (event) => latest.current(event));
    return () => subscriptions.close();
    // The caller's dependencies decide when to subscribe again; the handler is read through a ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [name, ...deps]);
}

export function useWindowEvent<K extends WindowEventName>(
  name: K,
  listener: (detail: WindowEvents[K]) => void,
  deps: DependencyList = [],
): void {
  const latest = useRef(listener);
  latest.current = listener;
  useEffect(
    () => onWindowEvent(name, (detail) => latest.current(detail)),
    // The caller's dependencies decide when to listen again; the listener is read through a ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [name, ...deps],
  );
}
