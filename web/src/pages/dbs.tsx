// Managed databases: list with project/environment/schema filters, add and edit (the server
// tests the connection before saving; an edit may keep the stored password), delete, and a link
// to the SQL editor.
import { useState } from 'preact/hooks';
import { dbs } from '../api/dbs';
import type { DbRow } from '../api/types.gen';
import { href } from '../router';
import { need, pick, port, password, problems } from '../checks';
import { Btn, EditDeleteLinks, EditDialog, Field, MissingFeature, PagedTable, PermLink, attempt, confirmDialog, keepRefused, useChecks, useForm, usePagedList, useSaving } from '../ui';
import { ProjectEnvField, ProjectEnvSelect, noProjectEnv, projectEnvOf, type ProjectEnv } from './project_env';
import { formatDateTime } from '../format';

export function DbsPage() {
  const [filter, setFilter] = useState<ProjectEnv>(noProjectEnv);
  const [database, setDatabase] = useState('');
  const [applied, setApplied] = useState({ ...noProjectEnv, database: '' });
  const [editing, setEditing] = useState<DbRow | 'new' | null>(null);
  const list = usePagedList(
    (q) =>
      dbs.list({
        ...q,
        projectId: applied.projectId || undefined,
        envId: applied.envId || undefined,
        database: applied.database || undefined,
      }),
    [applied],
  );
  if (list.missing) return <MissingFeature what="数据库管理" />;

  const remove = async (d: DbRow) => {
    if (!(await confirmDialog(`删除数据库 ${d.name}（${d.database}）？它保存的 SQL 也会删除。`))) return;
    if ((await attempt(() => dbs.remove(d.id), '已删除')) !== undefined) list.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            list.setPageNum(1);
            setApplied({ ...filter, database: database.trim() });
          }}
        >
          <ProjectEnvSelect value={filter} onChange={setFilter} />
          <input placeholder="库名" aria-label="库名" value={database} onInput={(e) => setDatabase(e.currentTarget.value)} />
          <button class="btn" type="submit">
            查询
          </button>
        </form>
        <span class="grow" />
        <Btn kind="primary" perm="db:save" onClick={() => setEditing('new')}>
          添加数据库
        </Btn>
      </div>
      <PagedTable<DbRow>
        testid="dbs"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '名称', render: (r) => r.name },
          { title: '地址', render: (r) => `${r.host}:${r.port}` },
          { title: '库', render: (r) => r.database },
          { title: '用户', render: (r) => r.username },
          { title: '项目 / 环境', render: (r) => `${r.project || '-'} / ${r.env || '-'}` },
          { title: '创建', render: (r) => `${r.creator} ${formatDateTime(r.createTime)}` },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <PermLink perm="db:sql:read" href={href('/sql', { db: r.id })}>
                  SQL
                </PermLink>
                <EditDeleteLinks edit="db:save" del="db:del" onEdit={() => setEditing(r)} onDelete={() => remove(r)} />
              </>
            ),
          },
        ]}
      />
      {editing && <DbForm db={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={list.reload} />}
    </div>
  );
}

function DbForm(props: { db: DbRow | null; onClose: () => void; onDone: () => void }) {
  const d = props.db;
  const form = useForm({
    name: d?.name ?? '',
    type: d?.type || 'mysql',
    host: d?.host ?? '',
    port: d?.port ?? 3306,
    username: d?.username ?? '',
    password: '',
    database: d?.database ?? '',
  });
  const f = form.values;
  const set = form.set;
  const [pe, setPe] = useState(projectEnvOf(d));
  const saving = useSaving(props);
  const moved = !!d && (f.host.trim() !== d.host || f.port !== d.port);
  const checks = useChecks({ ...f, ...pe }, (v) =>
    problems({
      name: need(v.name, '名称'),
      host: need(v.host, '主机'),
      port: port(v.port),
      username: need(v.username, '用户名'),
      password: password(v.password, !!d, moved),
      database: need(v.database, '库名'),
      projectId: pick(v.projectId, '项目') || pick(v.envId, '环境'),
    }),
  );
  const save = () => {
    if (!checks.passes()) return;
    const keep = !!d && !f.password;
    const body = { id: d?.id ?? 0, ...f, host: f.host.trim(), ...pe, ...(keep ? { keepPassword: true } : {}) };
    // A failed test connection is the usual reason; keep the dialog open with the server's words.
    saving.send(() => dbs.save(body), { ok: '数据库已保存', failed: (e) => checks.failed(keep ? keepRefused(e) : e) });
  };
  const err = checks.errors;
  return (
    <EditDialog title={d ? '编辑数据库' : '添加数据库'} onClose={props.onClose} onSave={save} saving={saving} busyLabel="测试连接中…">
      <div class="form-grid">
        <ProjectEnvField value={pe} onChange={setPe} error={err.projectId || err.envId} />
        <Field label="名称" required error={err.name}>
          <input name="name" value={f.name} onInput={set('name')} autoFocus />
        </Field>
        <Field label="类型">
          <select name="type" value={f.type} onChange={set('type')}>
            <option value="mysql">MySQL</option>
          </select>
        </Field>
        <Field label="主机" required error={err.host}>
          <input name="host" value={f.host} onInput={set('host')} placeholder="127.0.0.1" />
        </Field>
        <Field label="端口" required error={err.port}>
          <input name="port" type="number" min={1} max={65535} value={f.port} onInput={set('port')} />
        </Field>
        <Field label="用户名" required error={err.username}>
          <input name="username" value={f.username} onInput={set('username')} autoComplete="off" />
        </Field>
        <Field label="密码" required={!d || moved} error={err.password} hint={d ? '留空则保留原密码' : undefined}>
          <input name="password" type="password" value={f.password} onInput={set('password')} autoComplete="new-password" />
        </Field>
        <Field label="库名" required error={err.database}>
          <input name="database" value={f.database} onInput={set('database')} />
        </Field>
      </div>
      <p class="muted">保存前服务器会先测试连接。</p>
    </EditDialog>
  );
}
