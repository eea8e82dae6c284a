// The one road to the server: every answer is the envelope {code, msg, data}; code 200 gives
// the data, 501 ("token error") ends the session, anything else becomes an ApiError carrying the
// server's own message (its validator's text put into words, see checks.ts). A 404 means the
// server lacks the route (a feature not built into it).
import { readableMessage, type Errors } from './checks';
import { currentToken, expireSession, endSession } from './session';

export class ApiError extends Error {
  // `fields`: the form fields the server's validator named, with what is wrong in words.
  constructor(message: string, readonly code: number, readonly status = 200, readonly fields: Errors = {}) {
    super(message);
  }
  get missingRoute(): boolean {
    return this.status === 404;
  }
}

export type Query = Record<string, string | number | undefined | null>;

export interface Page<T> {
  total: number;
  list: T[] | null;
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

function authHeaders(): Record<string, string> {
  const token = currentToken();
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

export function unwrap<T>(body: unknown): T {
  const env = body as { code?: number; msg?: string; data?: T };
  if (!env || typeof env.code !== 'number') throw new ApiError('服务器的回答无法识别', 500);
  if (env.code === 200) return env.data as T;
  if (env.code === 501) expireSession();
  if (!env.msg) throw new ApiError(`错误 ${env.code}`, env.code);
  const r = readableMessage(env.msg);
  throw new ApiError(r.text, env.code, 200, r.fields);
}

export async function request<T>(method: string, path: string, opts: { query?: Query; body?: unknown } = {}): Promise<T> {
  const headers: Record<string, string> = authHeaders();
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
  return unwrap<T>(json);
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
  const res = await fetch(apiUrl(path, query), { headers: authHeaders() });
  if (res.status !== 200) throw await httpFailure(res, 'GET', path);
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('application/json')) unwrap(await res.json());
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
      try {
        resolvePromise(unwrap(JSON.parse(xhr.responseText)));
      } catch (e) {
        reject(e);
      }
    };
    xhr.send(form);
  });
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
