// Hash routes ("#/machines/3?tab=files"): the server serves only static files, with no fallback
// page for other paths, so the route lives after the "#".
import { signal } from '@preact/signals';

export interface Route {
  path: string;
  parts: string[];
  query: URLSearchParams;
}

function parse(hash: string): Route {
  const h = hash.replace(/^#/, '');
  const q = h.indexOf('?');
  const path = (q >= 0 ? h.slice(0, q) : h) || '/';
  const query = new URLSearchParams(q >= 0 ? h.slice(q + 1) : '');
  return { path, parts: path.split('/').filter(Boolean).map(decodeURIComponent), query };
}

export const route = signal<Route>(parse(location.hash));

window.addEventListener('hashchange', () => {
  route.value = parse(location.hash);
});

export function href(path: string, query?: Record<string, string | number | undefined>): string {
  let h = '#' + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== '') q.set(k, String(v));
    const s = q.toString();
    if (s) h += '?' + s;
  }
  return h;
}

export function navigate(path: string, query?: Record<string, string | number | undefined>): void {
  const h = href(path, query);
  if (location.hash !== h) location.hash = h;
}

// Changes one query value of the current route without adding a history entry.
export function setQuery(name: string, value: string | number | undefined): void {
  const r = route.peek();
  const q = new URLSearchParams(r.query);
  if (value === undefined || value === '') q.delete(name);
  else q.set(name, String(value));
  const s = q.toString();
  const h = '#' + r.path + (s ? '?' + s : '');
  history.replaceState(null, '', h);
  route.value = parse(h);
}
