// The signed-in session: token, user name, menu tree and permission codes from sign-in, kept in
// sessionStorage so a reload keeps them and closing the tab ends them.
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

function load(): Session | null {
  try {
    const raw = sessionStorage.getItem(KEY);
    if (!raw) return null;
    const s = JSON.parse(raw) as Session;
    return typeof s.token === 'string' && s.token ? s : null;
  } catch {
    return null;
  }
}

export const session = signal<Session | null>(load());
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
  sessionStorage.setItem(KEY, JSON.stringify(s));
  signInNotice.value = '';
  session.value = s;
}

export function signOut(notice = ''): void {
  sessionStorage.removeItem(KEY);
  signInNotice.value = notice;
  session.value = null;
}

// The server answered 501: the token expired or lacks a right (both read "token error").
export function expireSession(): void {
  if (session.peek()) signOut('登录已失效或没有权限，请重新登录');
}
