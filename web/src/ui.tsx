// Small shared pieces: toasts, dialogs, confirmation, permission-aware buttons, form fields and
// their checks, tables, paging, a check-box tree, and a hook that loads data and keeps its error.
import { signal } from '@preact/signals';
import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ApiError, MUST_CHANGE_PASSWORD, errorText, type Page, type PageQuery } from './api/client';
import { hasErrors, type Errors } from './checks';
import { can, lacking, type Perm } from './session';

// ---------------------------------------------------------------- toasts

interface Toast {
  id: number;
  kind: 'ok' | 'error';
  text: string;
}
const toasts = signal<Toast[]>([]);
let toastId = 0;

export function toast(text: string, kind: Toast['kind'] = 'ok'): void {
  const t = { id: ++toastId, kind, text };
  toasts.value = [...toasts.value, t];
  setTimeout(() => (toasts.value = toasts.value.filter((x) => x.id !== t.id)), kind === 'error' ? 6000 : 2500);
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <div key={t.id} class={'toast toast-' + t.kind} role={t.kind === 'error' ? 'alert' : 'status'}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

// Shows a failed call's message in a toast. A refused token has ended the session, and a first
// password to replace has brought up its form: both say why themselves.
function toastFailure(e: unknown): void {
  if (!(e instanceof ApiError && (e.signedOut || e.message === MUST_CHANGE_PASSWORD))) toast(errorText(e), 'error');
}

// Runs an action, shows the server's message when it fails and `ok` when it succeeds.
export async function attempt<T>(action: () => Promise<T>, ok?: string): Promise<T | undefined> {
  try {
    const r = await action();
    if (ok) toast(ok);
    return r;
  } catch (e) {
    toastFailure(e);
    return undefined;
  }
}

// ---------------------------------------------------------------- dialogs

// Open dialogs, innermost last. One listener for all of them closes only the innermost: with a
// listener per dialog, the inner one's close re-renders between listeners and the outer one then
// sees itself innermost and closes too. Dialogs join in a layout effect, so an Escape pressed the
// moment a dialog shows already finds it (a plain effect runs only after the next paint).
const openModals: { close: () => void }[] = [];

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented || openModals.length === 0) return;
  e.preventDefault();
  openModals[openModals.length - 1].close();
});

export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
}) {
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useLayoutEffect(() => {
    const me = { close: () => onClose.current() };
    openModals.push(me);
    return () => {
      openModals.splice(openModals.indexOf(me), 1);
    };
  }, []);
  return (
    <div class="modal-back" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={'modal' + (props.wide ? ' modal-wide' : '')} role="dialog" aria-modal="true" aria-label={props.title}>
        <header class="modal-head">
          <h2>{props.title}</h2>
          <button class="icon-btn" aria-label="关闭" onClick={props.onClose}>
            ×
          </button>
        </header>
        <div class="modal-body">{props.children}</div>
        {props.footer && <footer class="modal-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}

interface Pending {
  text: string;
  danger: boolean;
  resolve: (ok: boolean) => void;
}
const pendingConfirm = signal<Pending | null>(null);

export function confirmDialog(text: string, danger = true): Promise<boolean> {
  return new Promise((resolve) => (pendingConfirm.value = { text, danger, resolve }));
}

export function ConfirmHost() {
  const p = pendingConfirm.value;
  if (!p) return null;
  const done = (ok: boolean) => {
    pendingConfirm.value = null;
    p.resolve(ok);
  };
  return (
    <Modal
      title="请确认"
      onClose={() => done(false)}
      footer={
        <>
          <button class="btn" onClick={() => done(false)}>
            取消
          </button>
          <button class={'btn ' + (p.danger ? 'btn-danger' : 'btn-primary')} onClick={() => done(true)} autoFocus>
            确定
          </button>
        </>
      }
    >
      <p class="confirm-text">{p.text}</p>
    </Modal>
  );
}

// ---------------------------------------------------------------- buttons and forms

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  perm?: Perm;
  kind?: 'primary' | 'danger' | 'link' | 'plain';
  busy?: boolean;
  disabled?: boolean;
};

// A button whose permission code (or one of whose codes) the account lacks is greyed out and says
// why.
export function Btn({ perm, kind = 'plain', busy, disabled, children, title, ...rest }: ButtonProps) {
  const allowed = can(perm);
  const cls = 'btn' + (kind === 'plain' ? '' : ' btn-' + kind) + (busy ? ' is-busy' : '');
  return (
    <button
      type="button"
      {...rest}
      class={cls}
      disabled={!allowed || disabled || busy}
      title={allowed ? title : `没有权限（${lacking(perm)}）`}
      data-perm={perm === undefined ? undefined : typeof perm === 'string' ? perm : perm.join(' ')}
    >
      {children}
    </button>
  );
}

// A link to another page that needs a code: greyed out like a button when the account lacks it.
export function PermLink(props: { perm: Perm; href: string; children: ComponentChildren }) {
  if (can(props.perm)) {
    return (
      <a class="btn btn-link" href={props.href}>
        {props.children}
      </a>
    );
  }
  return (
    <Btn kind="link" perm={props.perm}>
      {props.children}
    </Btn>
  );
}

// The edit and delete links that end the actions of a registry row (machines, databases, Redis).
export function EditDeleteLinks(props: { onEdit: () => void; onDelete: () => void; edit: Perm; del: Perm }) {
  return (
    <>
      <Btn kind="link" perm={props.edit} onClick={props.onEdit}>
        编辑
      </Btn>
      <Btn kind="link" perm={props.del} onClick={props.onDelete}>
        删除
      </Btn>
    </>
  );
}

// A labelled form field. `required` marks it with an asterisk; `error` says under it what is
// missing or wrong.
export function Field(props: { label: string; hint?: string; required?: boolean; error?: string; children: ComponentChildren }) {
  return (
    <label class={'field' + (props.error ? ' field-bad' : '')}>
      <span class="field-label">
        {props.label}
        {props.required && (
          <span class="field-req" title="必填">
            *
          </span>
        )}
      </span>
      {props.children}
      {props.error ? (
        <span class="field-error" role="alert">
          {props.error}
        </span>
      ) : (
        props.hint && <span class="field-hint">{props.hint}</span>
      )}
    </label>
  );
}

// The checks of a form, shown once the user first tries to save and kept up to date as they type,
// and the fields the server's answer named, shown until that field is changed.
export function useChecks<V extends Record<string, unknown>>(values: V, check: (v: V) => Errors) {
  const [tried, setTried] = useState(false);
  const [server, setServer] = useState<{ errors: Errors; at: V } | null>(null);
  const errors: Errors = {};
  if (server) for (const [k, m] of Object.entries(server.errors)) if (values[k] === server.at[k]) errors[k] = m;
  if (tried) Object.assign(errors, check(values));
  return {
    errors,
    // Whether the form may be sent: true when the checks find nothing.
    passes(): boolean {
      setTried(true);
      setServer(null);
      return !hasErrors(check(values));
    },
    // Back to unchecked, for a form that stays open after it was sent (its fields emptied).
    reset(): void {
      setTried(false);
      setServer(null);
    },
    // Puts the fields a failed save named under them; answers what is left for the form's error
    // box ('' when every line of the message went under a field).
    failed(e: unknown): string {
      if (!(e instanceof ApiError)) return errorText(e);
      const named = Object.keys(e.fields);
      const here = named.filter((k) => k in values);
      if (here.length > 0) setServer({ errors: e.fields, at: values });
      const allPlaced = here.length === named.length && e.message.split('\n').length === named.length;
      return here.length > 0 && allPlaced ? '' : e.message;
    },
  };
}

// An edit sent with `keepPassword` to a server that does not know it yet: that server still
// requires the password, so say that under the field instead of "请输入密码" beside the hint.
export function keepRefused(e: unknown): unknown {
  if (!(e instanceof ApiError) || !e.fields.password) return e;
  const note = '这台服务器还不能保留原密码，请重新输入密码';
  return new ApiError(e.message.replace(e.fields.password, note), e.code, e.status, { ...e.fields, password: note });
}

export function ErrorBox({ error }: { error: string }) {
  return error ? (
    <div class="error-box" role="alert">
      {error}
    </div>
  ) : null;
}

// ---------------------------------------------------------------- edit dialogs

type FieldElement = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

// A form's values and a change handler per field: `set('port')` for onInput or onChange. A field
// whose value is a number stays a number, a check box gives whether it is checked.
export function useForm<V extends Record<string, string | number | boolean>>(initial: V) {
  const [values, setValues] = useState(initial);
  const put = <K extends keyof V>(k: K, v: V[K]) => setValues((f) => ({ ...f, [k]: v }));
  const set =
    (k: keyof V) =>
    ({ currentTarget: t }: { currentTarget: FieldElement }) => {
      const checkBox = t instanceof HTMLInputElement && t.type === 'checkbox';
      put(k, (checkBox ? t.checked : typeof values[k] === 'number' ? Number(t.value) : t.value) as V[keyof V]);
    };
  return { values, set, put, replace: setValues };
}

// The sending of an edit dialog: `busy` while the call runs; when it succeeds the toast `ok`,
// then `onDone` (the list reloads) and `onClose`. A failure stays in the dialog's error box when
// `failed` turns it into the box's text (the server's words, see useChecks.failed), else it goes
// to a toast.
export interface Saving {
  busy: boolean;
  error: string;
  setError: (text: string) => void;
  send: (action: () => Promise<unknown>, opts?: { ok?: string; failed?: (e: unknown) => string }) => Promise<void>;
}

export function useSaving(props: { onClose: () => void; onDone?: () => void }): Saving {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const send: Saving['send'] = async (action, opts = {}) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      if (opts.failed) setError(opts.failed(e));
      else toastFailure(e);
      return;
    } finally {
      setBusy(false);
    }
    if (opts.ok) toast(opts.ok);
    props.onDone?.();
    props.onClose();
  };
  return { busy, error, setError, send };
}

// The dialog of an edit form: its fields, the error box of `saving`, and 取消 / 保存 below. Every
// press of the save button starts with an empty error box.
export function EditDialog(props: {
  title: string;
  onClose: () => void;
  onSave: () => void;
  saving?: Saving;
  perm?: Perm;
  disabled?: boolean;
  saveLabel?: string;
  // The save button's text while the call runs (the server tests a connection first).
  busyLabel?: string;
  cancelLabel?: string;
  wide?: boolean;
  children: ComponentChildren;
}) {
  const { saving } = props;
  const busy = saving?.busy ?? false;
  return (
    <Modal
      title={props.title}
      onClose={props.onClose}
      wide={props.wide}
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            {props.cancelLabel ?? '取消'}
          </button>
          <Btn
            kind="primary"
            perm={props.perm}
            busy={busy}
            disabled={props.disabled}
            onClick={() => {
              saving?.setError('');
              props.onSave();
            }}
          >
            {busy && props.busyLabel ? props.busyLabel : props.saveLabel ?? '保存'}
          </Btn>
        </>
      }
    >
      {props.children}
      {saving && <ErrorBox error={saving.error} />}
    </Modal>
  );
}

// What a page or part shows instead of calling a route whose code the account lacks.
export function NoRight({ perm, what = '' }: { perm: Perm; what?: string }) {
  return (
    <div class="empty-state no-right" data-testid="no-right">
      <p>没有权限查看{what}</p>
      <p class="muted">需要权限：{lacking(perm)}。请联系管理员分配角色。</p>
    </div>
  );
}

// Shows `children` only to an account holding `perm`.
export function Guard(props: { perm: Perm; what?: string; children: ComponentChildren }) {
  return can(props.perm) ? <>{props.children}</> : <NoRight perm={props.perm} what={props.what} />;
}

export function MissingFeature({ what }: { what: string }) {
  return (
    <div class="empty-state">
      <p>这台服务器还没有{what}功能。</p>
      <p class="muted">服务器更新后即可使用。</p>
    </div>
  );
}

// ---------------------------------------------------------------- data loading

export interface Loaded<T> {
  data?: T;
  error: string;
  missing: boolean;
  loading: boolean;
  reload: () => void;
}

// Loads with `fn` whenever `deps` change; keeps the last data while reloading.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error: string; missing: boolean; loading: boolean }>({
    error: '',
    missing: false,
    loading: true,
  });
  const [tick, setTick] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    fn().then(
      (data) => mine === seq.current && setState({ data, error: '', missing: false, loading: false }),
      (e) =>
        mine === seq.current &&
        setState((s) => ({
          data: s.data,
          error: errorText(e),
          missing: e instanceof ApiError && e.missingRoute,
          loading: false,
        })),
    );
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { ...state, reload };
}

// ---------------------------------------------------------------- tables and paging

export interface Column<T> {
  title: string;
  render: (row: T, index: number) => ComponentChildren;
  class?: string;
}

export function Table<T>(props: { columns: Column<T>[]; rows: T[]; empty?: string; rowKey?: (r: T) => string | number; testid?: string }) {
  return (
    <div class="table-wrap">
      <table class="table" data-testid={props.testid}>
        <thead>
          <tr>
            {props.columns.map((c) => (
              <th class={c.class}>{c.title}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.length === 0 ? (
            <tr>
              <td class="empty" colSpan={props.columns.length}>
                {props.empty ?? '暂无数据'}
              </td>
            </tr>
          ) : (
            props.rows.map((r, i) => (
              <tr key={props.rowKey ? props.rowKey(r) : i}>
                {props.columns.map((c) => (
                  <td class={c.class}>{c.render(r, i)}</td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}

export function Pager(props: { total: number; pageNum: number; pageSize: number; onPage: (n: number) => void }) {
  const pages = Math.max(1, Math.ceil(props.total / props.pageSize));
  return (
    <div class="pager">
      <span class="muted">共 {props.total} 条</span>
      <button class="btn btn-small" disabled={props.pageNum <= 1} onClick={() => props.onPage(props.pageNum - 1)}>
        上一页
      </button>
      <span>
        {props.pageNum} / {pages}
      </span>
      <button class="btn btn-small" disabled={props.pageNum >= pages} onClick={() => props.onPage(props.pageNum + 1)}>
        下一页
      </button>
    </div>
  );
}

// A list route read one page at a time: the page number lives here, every change of `deps` or of
// the page loads again.
export interface PagedList<T> extends Loaded<Page<T>> {
  pageNum: number;
  pageSize: number;
  setPageNum: (n: number) => void;
}

export function usePagedList<T>(load: (q: PageQuery) => Promise<Page<T>>, deps: unknown[], pageSize = 10): PagedList<T> {
  const [pageNum, setPageNum] = useState(1);
  const loaded = useLoad(() => load({ pageNum, pageSize }), [...deps, pageNum]);
  return { ...loaded, pageNum, pageSize, setPageNum };
}

// A paged list's error, rows (none until the first page came) and pager.
export function PagedTable<T>(props: { list: PagedList<T>; columns: Column<T>[]; testid?: string; empty?: string; rowKey?: (r: T) => string | number }) {
  const { list } = props;
  return (
    <>
      {list.error && <div class="error-box">{list.error}</div>}
      <Table<T> testid={props.testid} rows={list.data?.list ?? []} rowKey={props.rowKey} columns={props.columns} empty={props.empty} />
      <Pager total={list.data?.total ?? 0} pageNum={list.pageNum} pageSize={list.pageSize} onPage={list.setPageNum} />
    </>
  );
}

export function StatusTag({ status }: { status: number }) {
  return status === 1 ? <span class="tag tag-ok">启用</span> : <span class="tag tag-off">禁用</span>;
}

export function Tabs<K extends string>(props: { tabs: [K, string][]; current: K; onChange: (k: K) => void }) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map(([k, label]) => (
        <button
          role="tab"
          aria-selected={k === props.current}
          class={'tab' + (k === props.current ? ' tab-on' : '')}
          onClick={() => props.onChange(k)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------- trees

// What a tree of check boxes needs of its nodes (a resource tree's nodes have more).
export interface TreeNode {
  id: number;
  name: string;
  children: TreeNode[] | null;
}

function descendants(n: TreeNode, out: number[] = []): number[] {
  for (const c of n.children ?? []) {
    out.push(c.id);
    descendants(c, out);
  }
  return out;
}

function ancestorsOf(nodes: TreeNode[], id: number, path: number[] = []): number[] | null {
  for (const n of nodes) {
    if (n.id === id) return path;
    const found = ancestorsOf(n.children ?? [], id, [...path, n.id]);
    if (found) return found;
  }
  return null;
}

// A tree of check boxes: checking a node checks what is below it and the menus above it (a
// resource whose parent is not granted never shows in a menu); unchecking clears what is below.
export function CheckTree<N extends TreeNode & { children: N[] | null }>(props: {
  nodes: N[];
  checked: Set<number>;
  onChange?: (next: Set<number>) => void;
  label?: (n: N) => ComponentChildren;
}) {
  const toggle = (n: N, on: boolean) => {
    const next = new Set(props.checked);
    for (const id of [n.id, ...descendants(n)]) on ? next.add(id) : next.delete(id);
    if (on) for (const id of ancestorsOf(props.nodes, n.id) ?? []) next.add(id);
    props.onChange?.(next);
  };
  const render = (list: N[]) => (
    <ul class="tree">
      {list.map((n) => (
        <li key={n.id}>
          <label class="tree-item">
            <input
              type="checkbox"
              checked={props.checked.has(n.id)}
              disabled={!props.onChange}
              onChange={(e) => toggle(n, (e.target as HTMLInputElement).checked)}
              data-id={n.id}
            />
            {props.label ? props.label(n) : n.name}
          </label>
          {n.children && n.children.length > 0 && render(n.children)}
        </li>
      ))}
    </ul>
  );
  return render(props.nodes);
}

// Folder and file marks drawn inline: emoji need a colour-emoji font that many servers lack.
export function FileIcon({ dir }: { dir: boolean }) {
  return dir ? (
    <svg class="file-icon" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z" fill="#f59e0b" />
    </svg>
  ) : (
    <svg class="file-icon" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3.5 1.5h6l3 3v10h-9z" fill="#fff" stroke="#64748b" />
      <path d="M9.5 1.5v3h3" fill="none" stroke="#64748b" />
    </svg>
  );
}
