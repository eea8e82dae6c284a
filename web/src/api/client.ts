// The one road to the server: every answer is the envelope {code, msg, data}; code 200 gives
// the data, anything else becomes an ApiError carrying the server's own message (its validator's
// text put into words, see checks.ts). A 404 means the server lacks the route (a feature not built
// into it).
//
// 501 ("token error") stands both for a token the server no longer takes and for a permission code
// the account lacks. Ending the session on it would sign a user out for a route a page should not
// have called, so one cheap call to a route open to every signed-in account decides: when that is
// refused too the session ends, else the answer was a missing right and the user stays signed in.
import { readableMessage, type Errors } from '../checks';
import { currentToken, expireSession, endSession, setMustChangePassword } from '../session';
import type { Page } from './types.gen';

export type { Page } from './types.gen';

// The answer to every token route while the account has still to replace its first password.
export const MUST_CHANGE_PASSWORD = '请先修改初始密码';
const NO_RIGHT = '没有权限执行此操作';

export class ApiError extends Error {
  // `fields`: the form fields the server's validator named, with what is wrong in words.
  // `signedOut`: the token was refused and the session has ended (the sign-in page says why).
  constructor(
    message: string,
    readonly code: number,
    readonly status = 200,
    readonly fields: Errors = {},
    readonly signedOut = false,
  ) {
    super(message);
  }
  get missingRoute(): boolean {
    return this.status === 404;
  }
  // A 501 on a token that is still good: the account lacks the route's code.
  get denied(): boolean {
    return this.code === 501 && !this.signedOut;
  }
}

export type Query = Record<string, string | number | undefined | null>;

export interface PageQuery {
  pageNum: number;
  pageSize: number;
}

// A path with every value put into it encoded as one segment: path`/machines/${id}/files`.
export function path(parts: TemplateStringsArray, ...values: (string | number)[]): string {
  let out = parts[0];
  values.forEach((v, i) => (out += encodeURIComponent(String(v)) + parts[i + 1]));
  return out;
}

export function apiUrl(path: string, query?: Query): string {
  let url = '/api' + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) {
      if (v !== undefined && v !== null) q.append(k, String(v));
    }
    const s = q.toString();
    if (s) url += '?' + s;
  }
  return url;
}

function authHeaders(token: string): Record<string, string> {
  // The server takes the header whole: no scheme word in front of the token.
  return token ? { Authorization: token } : {};
}

// Turns a non-200 HTTP answer or a non-JSON body into an ApiError.
async function httpFailure(res: Response, method: string, path: string): Promise<ApiError> {
  let msg = '';
  try {
    const body = await res.json();
    if (body && typeof body.msg === 'string') msg = body.msg;
  } catch {
    // not JSON: keep the status text
  }
  if (res.status === 404) {
    return new ApiError(`服务器不支持该功能（${msg || method + ' ' + path}）`, 404, 404);
  }
  if (!msg) return new ApiError(`请求失败：HTTP ${res.status}`, res.status, res.status);
  const r = readableMessage(msg);
  return new ApiError(r.text, res.status, res.status, r.fields);
}

type Verdict = 'good' | 'refused' | 'unsure';

// Whether the server still takes `token`, asked once however many answers of a page are 501 at
// the same time. GET /api/projects needs only a token (it lists the account's own projects).
const checking = new Map<string, Promise<Verdict>>();

function checkToken(token: string): Promise<Verdict> {
  let p = checking.get(token);
  if (!p) {
    p = (async (): Promise<Verdict> => {
      try {
        const res = await fetch(apiUrl('/projects', { pageNum: 1, pageSize: 1 }), { headers: { Authorization: token } });
        if (res.status !== 200) return 'unsure';
        const env = (await res.json()) as { code?: number; msg?: string };
        if (env.code === 200) return 'good';
        if (env.code === 501) return 'refused';
        if (env.msg === MUST_CHANGE_PASSWORD) {
          setMustChangePassword(token, true);
          return 'good';
        }
        return 'unsure';
      } catch {
        return 'unsure';
      }
    })().finally(() => checking.delete(token));
    checking.set(token, p);
  }
  return p;
}

// The data of an envelope answered to a request made with `token`, or the ApiError it stands for.
export async function unwrap<T>(body: unknown, token: string): Promise<T> {
  const env = body as { code?: number; msg?: string; data?: T };
  if (!env || typeof env.code !== 'number') throw new ApiError('服务器的回答无法识别', 500);
  if (env.code === 200) return env.data as T;
  if (env.code === 501) {
    if (!token) throw new ApiError('请先登录', 501, 200, {}, true);
    const verdict = await checkToken(token);
    if (verdict === 'refused') {
      expireSession(token);
      throw new ApiError('登录已失效，请重新登录', 501, 200, {}, true);
    }
    throw new ApiError(verdict === 'good' ? NO_RIGHT : `${NO_RIGHT}（登录状态暂时无法确认）`, 501);
  }
  if (env.msg === MUST_CHANGE_PASSWORD && token) setMustChangePassword(token, true);
  if (!env.msg) throw new ApiError(`错误 ${env.code}`, env.code);
  const r = readableMessage(env.msg);
  throw new ApiError(r.text, env.code, 200, r.fields);
}

export async function request<T>(method: string, path: string, opts: { query?: Query; body?: unknown } = {}): Promise<T> {
  const token = currentToken();
  const headers: Record<string, string> = authHeaders(token);
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(apiUrl(path, opts.query), { method, headers, body });
  } catch {
    throw new ApiError('无法连接服务器', 0, 0);
  }
  if (res.status !== 200) throw await httpFailure(res, method, path);
  let json: unknown;
  try {
    json = await res.json();
  } catch {
    throw new ApiError('服务器的回答不是 JSON', 500);
  }
  return unwrap<T>(json, token);
}

// One page of a list route. The server writes `list: []` for an empty page; an older one wrote
// null, which becomes [] here, so no page has to ask.
export async function getPage<T>(path: string, query?: Query): Promise<Page<T>> {
  const page = await request<{ total?: number; list?: T[] | null } | null>('GET', path, { query });
  return { total: page?.total ?? 0, list: page?.list ?? [] };
}

export const api = {
  get: <T>(path: string, query?: Query) => request<T>('GET', path, { query }),
  post: <T>(path: string, body?: unknown, query?: Query) => request<T>('POST', path, { body: body ?? {}, query }),
  put: <T>(path: string, body?: unknown) => request<T>('PUT', path, { body }),
  del: <T>(path: string, query?: Query) => request<T>('DELETE', path, { query }),
};

// Signing out ends the token on the server too, so a copy of it (another tab, a shared machine's
// history) is worth nothing afterwards. A server without the route (404), or one that cannot be
// reached, still sees the browser's session end: the local end never waits on the server's answer
// for more than a few seconds.
export async function signOutEverywhere(): Promise<void> {
  const token = currentToken();
  if (token) {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), 3000);
    try {
      await fetch(apiUrl('/sys/accounts/logout'), {
        method: 'POST',
        headers: { Authorization: token, 'Content-Type': 'application/json' },
        body: '{}',
        signal: stop.signal,
      });
    } catch {
      // unreachable or too slow: the token ends with its expiry instead
    } finally {
      clearTimeout(timer);
    }
  }
  endSession(token);
}

// Downloads a file answer (the bytes, or an error envelope as JSON) and hands it to the browser.
export async function download(path: string, query: Query, filename: string): Promise<void> {
  const token = currentToken();
  const res = await fetch(apiUrl(path, query), { headers: authHeaders(token) });
  if (res.status !== 200) throw await httpFailure(res, 'GET', path);
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('application/json')) await unwrap(await res.json(), token);
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// Multipart upload with progress (fetch has no upload progress).
export function upload(path: string, form: FormData, onProgress: (fraction: number) => void): Promise<unknown> {
  return new Promise((resolvePromise, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', apiUrl(path));
    const token = currentToken();
    if (token) xhr.setRequestHeader('Authorization', token);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onerror = () => reject(new ApiError('上传失败：无法连接服务器', 0, 0));
    xhr.onload = () => {
      if (xhr.status === 404) return reject(new ApiError('服务器不支持该功能（上传）', 404, 404));
      if (xhr.status !== 200) return reject(new ApiError(`上传失败：HTTP ${xhr.status}`, xhr.status, xhr.status));
      let json: unknown;
      try {
        json = JSON.parse(xhr.responseText);
      } catch {
        return reject(new ApiError('服务器的回答不是 JSON', 500));
      }
      unwrap(json, token).then(resolvePromise, reject);
    };
    xhr.send(form);
  });
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
