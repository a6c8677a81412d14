import { useEffect, useRef, type RefObject } from 'react';

/** Calls `handler` on every pointer press that lands outside the element. */
export function usePointerDownOutside(element: RefObject<HTMLElement | null>, handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const onDown = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node | null;
      if (element.current && target && !element.current.contains(target)) latest.current();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [element]);
}
