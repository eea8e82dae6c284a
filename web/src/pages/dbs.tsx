// Managed databases: list with project/environment/schema filters, add and edit (the server
// tests the connection before saving), delete, and a link to the SQL editor.
import { useState } from 'preact/hooks';
import { api, type Page } from '../api';
import { href } from '../router';
import { Btn, EditDeleteLinks, Field, MissingFeature, Modal, Pager, Table, attempt, confirmDialog, formatTime, useLoad } from '../ui';
import { ProjectEnvSelect, noProjectEnv, type ProjectEnv } from './project_env';

export interface DbRow {
  id: number;
  name: string;
  host: string;
  port: number;
  type: string;
  database: string;
  username: string;
  projectId: number;
  project: string;
  envId: number;
  env: string;
  createTime: string | null;
  creator: string;
}

const PAGE = 10;

export function DbsPage() {
  const [filter, setFilter] = useState<ProjectEnv>(noProjectEnv);
  const [database, setDatabase] = useState('');
  const [applied, setApplied] = useState({ ...noProjectEnv, database: '' });
  const [pageNum, setPageNum] = useState(1);
  const [editing, setEditing] = useState<DbRow | 'new' | null>(null);
  const list = useLoad(
    () =>
      api.get<Page<DbRow>>('/dbs', {
        projectId: applied.projectId || undefined,
        envId: applied.envId || undefined,
        database: applied.database || undefined,
        pageNum,
        pageSize: PAGE,
      }),
    [applied, pageNum],
  );
  if (list.missing) return <MissingFeature what="数据库管理" />;

  const remove = async (d: DbRow) => {
    if (!(await confirmDialog(`删除数据库 ${d.name}（${d.database}）？它保存的 SQL 也会删除。`))) return;
    if ((await attempt(() => api.del(`/dbs/${d.id}`), '已删除')) !== undefined) list.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            setPageNum(1);
            setApplied({ ...filter, database: database.trim() });
          }}
        >
          <ProjectEnvSelect value={filter} onChange={setFilter} allowAll />
          <input placeholder="库名" aria-label="库名" value={database} onInput={(e) => setDatabase(e.currentTarget.value)} />
          <button class="btn" type="submit">
            查询
          </button>
        </form>
        <span class="grow" />
        <Btn kind="primary" onClick={() => setEditing('new')}>
          添加数据库
        </Btn>
      </div>
      {list.error && <div class="error-box">{list.error}</div>}
      <Table<DbRow>
        testid="dbs"
        rows={list.data?.list ?? []}
        rowKey={(r) => r.id}
        columns={[
          { title: '名称', render: (r) => r.name },
          { title: '地址', render: (r) => `${r.host}:${r.port}` },
          { title: '库', render: (r) => r.database },
          { title: '用户', render: (r) => r.username },
          { title: '项目 / 环境', render: (r) => `${r.project || '-'} / ${r.env || '-'}` },
          { title: '创建', render: (r) => `${r.creator} ${formatTime(r.createTime)}` },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <a class="btn btn-link" href={href('/sql', { db: r.id })}>
                  SQL
                </a>
                <EditDeleteLinks onEdit={() => setEditing(r)} onDelete={() => remove(r)} />
              </>
            ),
          },
        ]}
      />
      <Pager total={list.data?.total ?? 0} pageNum={pageNum} pageSize={PAGE} onPage={setPageNum} />
      {editing && <DbForm db={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={list.reload} />}
    </div>
  );
}

function DbForm(props: { db: DbRow | null; onClose: () => void; onDone: () => void }) {
  const d = props.db;
  const [f, setF] = useState({
    name: d?.name ?? '',
    type: d?.type || 'mysql',
    host: d?.host ?? '',
    port: d?.port ?? 3306,
    username: d?.username ?? '',
    password: '',
    database: d?.database ?? '',
  });
  const [pe, setPe] = useState<ProjectEnv>(
    d ? { projectId: d.projectId, envId: d.envId, project: d.project, env: d.env } : noProjectEnv,
  );
  const [busy, setBusy] = useState(false);
  const set = (k: keyof typeof f) => (e: { currentTarget: HTMLInputElement | HTMLSelectElement }) =>
    setF({ ...f, [k]: k === 'port' ? Number(e.currentTarget.value) : e.currentTarget.value });
  const save = async () => {
    setBusy(true);
    const body = { id: d?.id ?? 0, ...f, host: f.host.trim(), ...pe };
    const r = await attempt(() => api.post('/dbs', body), '数据库已保存');
    setBusy(false);
    if (r !== undefined) {
      props.onDone();
      props.onClose();
    }
  };
  return (
    <Modal
      title={d ? '编辑数据库' : '添加数据库'}
      onClose={props.onClose}
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            取消
          </button>
          <Btn kind="primary" busy={busy} onClick={save}>
            {busy ? '测试连接中…' : '保存'}
          </Btn>
        </>
      }
    >
      <div class="form-grid">
        <Field label="名称">
          <input name="name" value={f.name} onInput={set('name')} autoFocus />
        </Field>
        <Field label="类型">
          <select name="type" value={f.type} onChange={set('type')}>
            <option value="mysql">MySQL</option>
          </select>
        </Field>
        <Field label="主机">
          <input name="host" value={f.host} onInput={set('host')} placeholder="127.0.0.1" />
        </Field>
        <Field label="端口">
          <input name="port" type="number" value={f.port} onInput={set('port')} />
        </Field>
        <Field label="用户名">
          <input name="username" value={f.username} onInput={set('username')} autoComplete="off" />
        </Field>
        <Field label="密码" hint={d ? '每次保存都要重新输入密码' : undefined}>
          <input name="password" type="password" value={f.password} onInput={set('password')} autoComplete="new-password" />
        </Field>
        <Field label="库名">
          <input name="database" value={f.database} onInput={set('database')} />
        </Field>
        <Field label="项目 / 环境">
          <span class="inline-form">
            <ProjectEnvSelect value={pe} onChange={setPe} />
          </span>
        </Field>
      </div>
      <p class="muted">保存前服务器会先测试连接。</p>
    </Modal>
  );
}
