// Managed Redis servers: the registry (list, add, edit, delete) and the data page: keys paged by
// the server's cursor, their values, string edits with expiry, deletes, and server information.
import { useState } from 'preact/hooks';
import { redis, type RedisSave, type ValueKind } from '../api/redis';
import type { KeyInfo, KeyPage as Keys, RedisRow } from '../api/types.gen';
import { href, route, setQuery } from '../router';
import { hostPort, need, pick, problems, wholeNumber } from '../checks';
import { Btn, EditDeleteLinks, EditDialog, Field, MissingFeature, NoRight, PagedTable, PermLink, Table, Tabs, attempt, confirmDialog, useChecks, useForm, useLoad, usePagedList, useSaving } from '../ui';
import { can } from '../session';
import { ProjectEnvField, ProjectEnvSelect, noProjectEnv, projectEnvOf, type ProjectEnv } from './project_env';
import { formatBytes, formatDateTime } from '../format';

export function RedisPage() {
  const [filter, setFilter] = useState<ProjectEnv>(noProjectEnv);
  const [applied, setApplied] = useState<ProjectEnv>(noProjectEnv);
  const [editing, setEditing] = useState<RedisRow | 'new' | null>(null);
  const list = usePagedList(
    (q) =>
      redis.list({
        ...q,
        projectId: applied.projectId || undefined,
        envId: applied.envId || undefined,
      }),
    [applied],
  );
  if (list.missing) return <MissingFeature what="Redis 管理" />;

  const remove = async (r: RedisRow) => {
    if (!(await confirmDialog(`删除 Redis ${r.host} 库 ${r.db} 的登记？服务器上的数据不受影响。`))) return;
    if ((await attempt(() => redis.remove(r.id), '已删除')) !== undefined) list.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            list.setPageNum(1);
            setApplied(filter);
          }}
        >
          <ProjectEnvSelect value={filter} onChange={setFilter} />
          <button class="btn" type="submit">
            查询
          </button>
        </form>
        <span class="grow" />
        <Btn kind="primary" perm="redis:save" onClick={() => setEditing('new')}>
          添加 Redis
        </Btn>
      </div>
      <PagedTable<RedisRow>
        testid="redis"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '地址', render: (r) => r.host },
          { title: '库', render: (r) => r.db },
          { title: '项目 / 环境', render: (r) => `${r.project || '-'} / ${r.env || '-'}` },
          { title: '创建', render: (r) => `${r.creator} ${formatDateTime(r.createTime)}` },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <PermLink perm="redis:data:read" href={href('/redis/data', { id: r.id })}>
                  数据
                </PermLink>
                <PermLink perm="redis:data:read" href={href('/redis/data', { id: r.id, tab: 'info' })}>
                  信息
                </PermLink>
                <EditDeleteLinks edit="redis:save" del="redis:del" onEdit={() => setEditing(r)} onDelete={() => remove(r)} />
              </>
            ),
          },
        ]}
      />
      {editing && <RedisForm redis={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={list.reload} />}
    </div>
  );
}

function RedisForm(props: { redis: RedisRow | null; onClose: () => void; onDone: () => void }) {
  const r = props.redis;
  const form = useForm({ host: r?.host ?? '', password: '', db: r?.db ?? 0 });
  const f = form.values;
  const [pe, setPe] = useState(projectEnvOf(r));
  const saving = useSaving(props);
  // Without a password a Redis may need none: only an edit at the same address keeps the stored one.
  const keep = !!r && !f.password && f.host.trim() === r.host;
  const checks = useChecks({ ...f, ...pe }, (v) =>
    problems({
      host: hostPort(v.host),
      db: wholeNumber(v.db, '库号'),
      projectId: pick(v.projectId, '项目') || pick(v.envId, '环境'),
    }),
  );
  const save = () => {
    if (!checks.passes()) return;
    const body: RedisSave = { id: r?.id ?? 0, host: f.host.trim(), db: f.db, ...pe };
    if (f.password) body.password = f.password;
    else if (keep) Object.assign(body, { password: '', keepPassword: true });
    saving.send(() => redis.save(body), { ok: 'Redis 已保存', failed: checks.failed });
  };
  const err = checks.errors;
  const hint = !r ? '没有密码可留空' : keep ? '留空则保留原密码' : '地址已修改：留空表示新地址没有密码';
  return (
    <EditDialog title={r ? '编辑 Redis' : '添加 Redis'} onClose={props.onClose} onSave={save} saving={saving} busyLabel="测试连接中…">
      <ProjectEnvField value={pe} onChange={setPe} error={err.projectId || err.envId} />
      <Field label="地址" required error={err.host} hint="主机:端口，例如 127.0.0.1:6379">
        <input name="host" value={f.host} onInput={form.set('host')} autoFocus />
      </Field>
      <Field label="密码" error={err.password} hint={hint}>
        <input name="password" type="password" value={f.password} onInput={form.set('password')} autoComplete="new-password" />
      </Field>
      <Field label="库号" error={err.db}>
        <input name="db" type="number" min={0} value={f.db} onInput={form.set('db')} />
      </Field>
    </EditDialog>
  );
}

// ---------------------------------------------------------------- data page

export function RedisDataPage() {
  const q = route.value.query;
  const id = Number(q.get('id') || 0);
  const tab = (q.get('tab') as 'keys' | 'info') || 'keys';
  const all = useLoad(() => redis.list({ pageNum: 1, pageSize: 500 }), []);
  if (all.missing) return <MissingFeature what="Redis 管理" />;
  const rows = all.data?.list ?? [];
  return (
    <div class="page">
      <div class="toolbar">
        <label class="inline-form">
          Redis
          <select aria-label="Redis" value={id} onChange={(e) => setQuery('id', e.currentTarget.value)}>
            <option value={0}>请选择</option>
            {rows.map((r) => (
              <option value={r.id} key={r.id}>
                {r.host} 库{r.db} {r.project ? `（${r.project}/${r.env}）` : ''}
              </option>
            ))}
          </select>
        </label>
        <Tabs
          tabs={[
            ['keys', '键'],
            ['info', '服务器信息'],
          ]}
          current={tab}
          onChange={(t) => setQuery('tab', t === 'keys' ? undefined : t)}
        />
      </div>
      {all.error && <div class="error-box">{all.error}</div>}
      {!id ? (
        <p class="muted pad">请选择一个 Redis。</p>
      ) : !can('redis:data:read') ? (
        <NoRight perm="redis:data:read" what="Redis 的数据" />
      ) : tab === 'info' ? (
        <RedisInfo id={id} key={'i' + id} />
      ) : (
        <KeyBrowser id={id} key={'k' + id} />
      )}
    </div>
  );
}

// The server keeps TTL's negative answers as unsigned 64-bit numbers (-1 no expiry, -2 gone),
// which JSON numbers cannot tell apart; the key's type says whether it still exists.
export function ttlText(k: KeyInfo): string {
  if (k.type === 'none') return '已不存在';
  if (k.ttl > 2 ** 53) return '永不过期';
  const s = k.ttl;
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
  return `${Math.floor(s / 86400)} 天 ${Math.floor((s % 86400) / 3600)} 小时`;
}

function KeyBrowser({ id }: { id: number }) {
  const [match, setMatch] = useState('');
  const [count, setCount] = useState(20);
  const [page, setPage] = useState<Keys | null>(null);
  // The cursor that fetched the page on screen, and those of the pages before it.
  const [used, setUsed] = useState('0');
  const [cursors, setCursors] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<KeyInfo | null>(null);
  const [creating, setCreating] = useState(false);

  const scan = async (cursor: string, history: string[]) => {
    setBusy(true);
    setError('');
    try {
      const r = await redis.scan(id, cursor, count, match.trim() || undefined);
      setPage(r);
      setUsed(cursor);
      setCursors(history);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const next = page ? String(page.cursor) : '0';
  const remove = async (k: KeyInfo) => {
    if (!(await confirmDialog(`删除键 ${k.key}？`))) return;
    if ((await attempt(() => redis.removeKey(id, k.key), '已删除')) !== undefined) {
      setPage(page && { ...page, keys: page.keys.filter((x) => x.key !== k.key) });
      if (open?.key === k.key) setOpen(null);
    }
  };

  return (
    <div class="split">
      <div class="split-main">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            scan('0', []);
          }}
        >
          <input placeholder="匹配模式，例如 user:*" aria-label="匹配模式" value={match} onInput={(e) => setMatch(e.currentTarget.value)} />
          <label>
            每页
            <select aria-label="每页数量" value={count} onChange={(e) => setCount(Number(e.currentTarget.value))}>
              {[10, 20, 50, 100, 500].map((n) => (
                <option value={n}>{n}</option>
              ))}
            </select>
          </label>
          <button class="btn btn-primary" type="submit" disabled={busy}>
            扫描
          </button>
          <button class="btn" type="button" disabled={busy || cursors.length === 0} onClick={() => scan(cursors[cursors.length - 1], cursors.slice(0, -1))}>
            上一页
          </button>
          <button class="btn" type="button" disabled={busy || !page || next === '0'} onClick={() => scan(next, [...cursors, used])}>
            下一页
          </button>
          <span class="grow" />
          <Btn perm="redis:data:write" onClick={() => setCreating(true)}>
            新建字符串
          </Btn>
        </form>
        {error && <div class="error-box">{error}</div>}
        {page && (
          <p class="muted" data-testid="scan-info">
            库中共 {page.dbSize} 个键；本页 {page.keys.length} 个{next === '0' ? '，已扫描完' : ''}。COUNT 只是提示，一页可能多于或少于它。
          </p>
        )}
        <Table<KeyInfo>
          testid="keys"
          rows={page?.keys ?? []}
          rowKey={(k) => k.key}
          empty={page ? '本页没有键' : '点击“扫描”列出键'}
          columns={[
            {
              title: '键',
              render: (k) => (
                <a href="javascript:void 0" class="mono" onClick={() => setOpen(k)}>
                  {k.key}
                </a>
              ),
            },
            { title: '类型', render: (k) => <span class={'tag tag-' + k.type}>{k.type}</span> },
            { title: 'TTL', render: (k) => ttlText(k) },
            {
              title: '操作',
              class: 'actions',
              render: (k) => (
                <>
                  <Btn kind="link" onClick={() => setOpen(k)}>
                    查看
                  </Btn>
                  <Btn kind="link" perm="redis:data:write" onClick={() => remove(k)}>
                    删除
                  </Btn>
                </>
              ),
            },
          ]}
        />
      </div>
      {open && <KeyValue id={id} info={open} key={open.key} onClose={() => setOpen(null)} onDelete={() => remove(open)} />}
      {creating && <StringEditor id={id} initialKey="" initialValue="" onClose={() => setCreating(false)} onSaved={() => scan('0', [])} />}
    </div>
  );
}

// Values longer than this are shown cut, with their size.
const SHOW_CHARS = 20_000;
const FIELD_CHARS = 500;

// The note comes first, so a cut value says so before anyone scrolls through it.
function Cut({ text, limit }: { text: string; limit: number }) {
  const [all, setAll] = useState(false);
  if (all || text.length <= limit) return <span class="value-text">{text}</span>;
  return (
    <span class="value-text">
      <span class="cut-note">
        共 {formatBytes(new TextEncoder().encode(text).length)}，只显示前 {limit} 个字符
        <button class="btn btn-link" onClick={() => setAll(true)}>
          显示全部
        </button>
      </span>
      {'\n'}
      {text.slice(0, limit)}…
    </span>
  );
}

function KeyValue(props: { id: number; info: KeyInfo; onClose: () => void; onDelete: () => void }) {
  const { id, info } = props;
  const kind = info.type;
  const path: ValueKind | '' = kind === 'string' ? 'string-value' : kind === 'hash' ? 'hash-value' : kind === 'set' ? 'set-value' : '';
  const value = useLoad(() => (path ? redis.value(id, path, info.key) : Promise.resolve(null)), [info.key]);
  const [editing, setEditing] = useState(false);
  return (
    <aside class="split-side panel" aria-label="键的值">
      <header class="panel-head">
        <h3 class="mono">{info.key}</h3>
        <button class="icon-btn" aria-label="关闭" onClick={props.onClose}>
          ×
        </button>
      </header>
      <p class="muted">
        类型 {kind} · TTL {ttlText(info)}
      </p>
      {value.error && <div class="error-box">{value.error}</div>}
      {!path && <p class="muted">暂不支持查看 {kind} 类型的值。</p>}
      {kind === 'string' && typeof value.data === 'string' && (
        <>
          <p class="muted">大小 {formatBytes(new TextEncoder().encode(value.data).length)}</p>
          <pre class="value-box" data-testid="string-value">
            <Cut text={value.data} limit={SHOW_CHARS} />
          </pre>
        </>
      )}
      {kind === 'hash' && value.data && typeof value.data === 'object' && (
        <>
          <p class="muted">{Object.keys(value.data as object).length} 个字段</p>
          <Table<[string, string]>
            testid="hash-value"
            rows={Object.entries(value.data as Record<string, string>)}
            columns={[
              { title: '字段', render: ([f]) => <span class="mono">{f}</span> },
              { title: '值', render: ([, v]) => <Cut text={String(v)} limit={FIELD_CHARS} /> },
            ]}
          />
        </>
      )}
      {kind === 'set' && Array.isArray(value.data) && (
        <>
          <p class="muted">{value.data.length} 个成员</p>
          <ul class="members" data-testid="set-value">
            {(value.data as string[]).map((m) => (
              <li class="mono">
                <Cut text={m} limit={FIELD_CHARS} />
              </li>
            ))}
          </ul>
        </>
      )}
      <div class="side-actions">
        {kind === 'string' && typeof value.data === 'string' && (
          <Btn kind="primary" perm="redis:data:write" onClick={() => setEditing(true)}>
            编辑
          </Btn>
        )}
        <Btn kind="danger" perm="redis:data:write" onClick={props.onDelete}>
          删除键
        </Btn>
      </div>
      {editing && typeof value.data === 'string' && (
        <StringEditor
          id={id}
          initialKey={info.key}
          initialValue={value.data}
          onClose={() => setEditing(false)}
          onSaved={value.reload}
        />
      )}
    </aside>
  );
}

function StringEditor(props: { id: number; initialKey: string; initialValue: string; onClose: () => void; onSaved: () => void }) {
  const form = useForm({ key: props.initialKey, value: props.initialValue, timed: 0 });
  const f = form.values;
  const saving = useSaving({ onClose: props.onClose, onDone: props.onSaved });
  // The server refuses an empty value (its "required" rule) as well as an empty key.
  const checks = useChecks(f, (v) =>
    problems({ key: need(v.key, '键'), value: v.value ? '' : '请输入值', timed: wholeNumber(v.timed, '过期时间') }),
  );
  const save = () => {
    if (!checks.passes()) return;
    const body = { key: f.key, value: f.value, timed: Math.max(0, Math.floor(f.timed)) };
    saving.send(() => redis.setString(props.id, body), { ok: '已保存' });
  };
  return (
    <EditDialog
      title={props.initialKey ? `编辑 ${props.initialKey}` : '新建字符串'}
      onClose={props.onClose}
      onSave={save}
      saving={saving}
      perm="redis:data:write"
      wide
    >
      <Field label="键" required error={checks.errors.key}>
        <input name="key" value={f.key} disabled={!!props.initialKey} onInput={form.set('key')} />
      </Field>
      <Field label="值" required error={checks.errors.value}>
        <textarea name="value" rows={10} class="mono" value={f.value} onInput={form.set('value')} />
      </Field>
      <Field label="过期时间（秒）" error={checks.errors.timed} hint="0 表示永不过期；保存会替换原有的过期时间">
        <input name="timed" type="number" min={0} value={f.timed} onInput={form.set('timed')} />
      </Field>
    </EditDialog>
  );
}

function RedisInfo({ id }: { id: number }) {
  const info = useLoad(() => redis.info(id), [id]);
  const sections = Object.keys(info.data ?? {});
  const [section, setSection] = useState('');
  const current = section || sections[0] || '';
  const fields = Object.entries(info.data?.[current] ?? {});
  return (
    <div>
      {info.error && <div class="error-box">{info.error}</div>}
      <div class="inline-form">
        <label>
          分区
          <select aria-label="分区" value={current} onChange={(e) => setSection(e.currentTarget.value)}>
            {sections.map((s) => (
              <option value={s}>{s}</option>
            ))}
          </select>
        </label>
        <button class="btn" onClick={info.reload}>
          刷新
        </button>
      </div>
      <Table<[string, string]>
        testid="redis-info"
        rows={fields}
        columns={[
          { title: '字段', render: ([k]) => <span class="mono">{k}</span> },
          { title: '值', render: ([, v]) => <span class="mono">{v}</span> },
        ]}
      />
    </div>
  );
}

