// The signed-in session: token, user name, menu tree and permission codes from sign-in. It is kept
// in localStorage, so one sign-in serves every tab of the browser (a menu entry opened in a new
// tab, a pasted link) and a reload keeps it. Other tabs hear of a change through the `storage`
// event: a sign-out in one tab returns them all to the sign-in page, a sign-in signs them all in.
import { computed, signal } from '@preact/signals';

export interface MenuNode {
  id: number;
  pid: number;
  name: string;
  code: string;
  type: number;
  meta: string;
  children: MenuNode[] | null;
}

export interface Session {
  token: string;
  username: string;
  menus: MenuNode[] | null;
  permissions: string[] | null;
}

const KEY = 'quillon.session';

function parse(raw: string | null): Session | null {
  if (!raw) return null;
  try {
    const s = JSON.parse(raw) as Session;
    return s && typeof s.token === 'string' && s.token ? s : null;
  } catch {
    return null;
  }
}

function stored(): Session | null {
  try {
    return parse(localStorage.getItem(KEY));
  } catch {
    // storage switched off: the session lives only in this page
    return null;
  }
}

export const session = signal<Session | null>(stored());
// Why the user was sent back to the sign-in page, shown there once.
export const signInNotice = signal('');

export const permissionSet = computed(() => new Set(session.value?.permissions ?? []));

export function can(code: string | undefined): boolean {
  return !code || permissionSet.value.has(code);
}

export function currentToken(): string {
  return session.peek()?.token ?? '';
}

export function startSession(s: Session): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(s));
  } catch {
    // storage full or off: this tab is still signed in
  }
  signInNotice.value = '';
  session.value = s;
}

// Ends the session of `token` in this browser. The stored session goes only when it is still that
// token's: another tab may have signed in anew meanwhile, and that sign-in stays.
export function endSession(token: string, notice = ''): void {
  try {
    if (stored()?.token === token) localStorage.removeItem(KEY);
  } catch {
    // storage off: nothing stored
  }
  if (session.peek()?.token === token) {
    signInNotice.value = notice;
    session.value = null;
  }
}

// The server answered 501: the token expired or lacks a right (both read "token error").
export function expireSession(): void {
  const token = currentToken();
  if (token) endSession(token, '登录已失效或没有权限，请重新登录');
}

// Another tab signed in or out (localStorage.clear() reports a null key).
window.addEventListener('storage', (e) => {
  if (e.storageArea !== localStorage || (e.key !== KEY && e.key !== null)) return;
  const next = parse(e.newValue);
  const now = session.peek();
  if (next?.token === now?.token) return;
  if (next) {
    signInNotice.value = '';
    session.value = next;
  } else if (now) {
    signInNotice.value = '已在其他标签页退出登录';
    session.value = null;
  }
});
