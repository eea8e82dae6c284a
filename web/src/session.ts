// The signed-in session: token, user name, menu tree and permission codes from sign-in, and whether
// the account has still to replace the password it was given. It is kept in localStorage, so one
// sign-in serves every tab of the browser (a menu entry opened in a new tab, a pasted link) and a
// reload keeps it. Other tabs hear of a change through the `storage` event: a sign-out in one tab
// returns them all to the sign-in page, a sign-in signs them all in.
import { computed, signal } from '@preact/signals';
import type { MenuNode } from './api/types.gen';

export type { MenuNode } from './api/types.gen';

export interface Session {
  token: string;
  username: string;
  menus: MenuNode[] | null;
  permissions: string[] | null;
  // Signed in with a first password (made by an administrator or --create-admin): the console shows
  // only the form that replaces it until that is done.
  mustChangePassword?: boolean;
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

// One code, or several that are all needed (a dialog that lists what another route gives).
export type Perm = string | readonly string[] | undefined;

export function can(perm: Perm): boolean {
  if (!perm) return true;
  if (typeof perm === 'string') return permissionSet.value.has(perm);
  return perm.every((c) => permissionSet.value.has(c));
}

// The codes of `perm` the account lacks, for a "没有权限（…）" title.
export function lacking(perm: Perm): string {
  if (!perm) return '';
  return (typeof perm === 'string' ? [perm] : perm).filter((c) => !permissionSet.value.has(c)).join('、');
}

// The password typed at a sign-in that has to be replaced, kept in this page only (never stored),
// so the form that replaces it need not ask for it again.
let firstPassword = '';
export function rememberFirstPassword(password: string): void {
  firstPassword = password;
}
export function takeFirstPassword(): string {
  return firstPassword;
}

export function currentToken(): string {
  return session.peek()?.token ?? '';
}

function store(s: Session): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(s));
  } catch {
    // storage full or off: this tab is still signed in
  }
}

export function startSession(s: Session): void {
  store(s);
  signInNotice.value = '';
  session.value = s;
}

// Marks the session of `token` as having (or no longer having) a first password to replace; a
// replacement token from the server takes the old one's place.
export function setMustChangePassword(token: string, must: boolean, newToken = ''): void {
  const now = session.peek();
  if (!now || now.token !== token || (!!now.mustChangePassword === must && !newToken)) return;
  const next: Session = { ...now, token: newToken || now.token, mustChangePassword: must };
  if (!must) firstPassword = '';
  store(next);
  session.value = next;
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
    firstPassword = '';
    session.value = null;
  }
}

// The server refused the token itself (a check on a route open to every signed-in account failed
// too): it expired, was signed out or the account was removed.
export function expireSession(token: string): void {
  if (token) endSession(token, '登录已失效，请重新登录');
}

// Another tab signed in or out (localStorage.clear() reports a null key).
window.addEventListener('storage', (e) => {
  if (e.storageArea !== localStorage || (e.key !== KEY && e.key !== null)) return;
  const next = parse(e.newValue);
  const now = session.peek();
  if (next?.token === now?.token && !!next?.mustChangePassword === !!now?.mustChangePassword) return;
  if (next) {
    signInNotice.value = '';
    session.value = next;
  } else if (now) {
    signInNotice.value = '已在其他标签页退出登录';
    session.value = null;
  }
});
