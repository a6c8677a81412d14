// A small in-memory router. The page lives at one address of the shell's own scheme, so routes
// never touch the address bar: a reload starts again at "/", and nothing can be navigated to
// from outside the page.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useState,
  type AnchorHTMLAttributes,
  type MouseEvent,
  type ReactNode,
} from 'react';

export interface RouterLocation {
  path: string;
  /** Changes with every navigation, also to the path already shown. */
  key: number;
  /** What the navigation handed to the page it opens (for example the tab to show), or null. */
  state: unknown;
}

export interface NavigateOptions {
  replace?: boolean;
  state?: unknown;
}

interface RouterValue {
  location: RouterLocation;
  navigate(to: string, options?: NavigateOptions): void;
}

const RouterContext = createContext<RouterValue | null>(null);

export function MemoryRouter({
  initialPath = '/',
  initialState = null,
  children,
}: {
  initialPath?: string;
  initialState?: unknown;
  children: ReactNode;
}) {
  const [location, setLocation] = useState<RouterLocation>({ path: initialPath, key: 0, state: initialState });
  // With no back navigation in the interface, replacing and pushing an entry look the same.
  const navigate = useCallback((to: string, options?: NavigateOptions) => {
    setLocation((current) => ({ path: to, key: current.key + 1, state: options?.state ?? null }));
  }, []);
  const value = useMemo(() => ({ location, navigate }), [location, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

function useRouter(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error('useRouter must be used within MemoryRouter');
  return value;
}

export function useLocation(): RouterLocation {
  return useRouter().location;
}

export function useNavigate(): RouterValue['navigate'] {
  return useRouter().navigate;
}

/**
 * The parameters of a path that matches the pattern ("/patients/:id"), or null. Segments are
 * compared whole; a parameter takes one non-empty segment, decoded.
 */
export function matchPath(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split('/');
  const have = path.split('/');
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i += 1) {
    if (want[i].startsWith(':')) {
      if (have[i] === '') return null;
      try {
        params[want[i].slice(1)] = decodeURIComponent(have[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== have[i]) {
      return null;
    }
  }
  return params;
}

export interface Route {
  path: string;
  render(params: Record<string, string>): ReactNode;
}

/** Shows the first route that matches the current path; nothing when none does. */
export function Routes({ routes }: { routes: Route[] }) {
  const { path } = useLocation();
  for (const route of routes) {
    const params = matchPath(route.path, path);
    if (params) return <>{route.render(params)}</>;
  }
  return null;
}

export function Redirect({ to }: { to: string }) {
  const navigate = useNavigate();
  useEffect(() => navigate(to, { replace: true }), [navigate, to]);
  return null;
}

type LinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { to: string };

/** A link to a route; it is marked as the current page while its exact path is shown. */
export function Link({ to, onClick, children, ...rest }: LinkProps) {
  const { location, navigate } = useRouter();
  const current = location.path === to;
  const follow = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    event.preventDefault();
    navigate(to);
  };
  return (
    <a {...rest} href={`#${to}`} aria-current={current ? 'page' : undefined} onClick={follow}>
      {children}
    </a>
  );
}
