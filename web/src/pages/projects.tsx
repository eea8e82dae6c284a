// Projects with their environments and members.
import { useState } from 'preact/hooks';
import { accounts } from '../api/accounts';
import { projects } from '../api/projects';
import type { AccountRow, Project, ProjectEnv as Env, ProjectMember as Member } from '../api/types.gen';
import { need, problems } from '../checks';
import { Btn, EditDialog, Field, Modal, PagedTable, Table, attempt, confirmDialog, useChecks, useForm, useLoad, usePagedList, useSaving } from '../ui';
import { formatDateTime } from '../format';

export function ProjectsPage() {
  const [editing, setEditing] = useState<Project | 'new' | null>(null);
  const [selected, setSelected] = useState<Project | null>(null);
  const list = usePagedList((q) => projects.list(q), []);

  return (
    <div class="page">
      <div class="toolbar">
        <span class="grow" />
        <Btn kind="primary" perm="project:save" onClick={() => setEditing('new')}>
          新建项目
        </Btn>
      </div>
      <PagedTable<Project>
        testid="projects"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '项目', render: (r) => <a href="javascript:void 0" onClick={() => setSelected(r)}>{r.name}</a> },
          { title: '备注', render: (r) => r.remark },
          { title: '创建者', render: (r) => r.creator },
          { title: '创建时间', render: (r) => formatDateTime(r.createTime) },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <Btn kind="link" onClick={() => setSelected(r)}>
                  环境与成员
                </Btn>
                <Btn kind="link" perm="project:save" onClick={() => setEditing(r)}>
                  编辑
                </Btn>
              </>
            ),
          },
        ]}
      />
      {editing && <ProjectForm project={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={list.reload} />}
      {selected && <ProjectDetail project={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}

function ProjectForm(props: { project: Project | null; onClose: () => void; onDone: () => void }) {
  const p = props.project;
  const form = useForm({ name: p?.name ?? '', remark: p?.remark ?? '' });
  const { name, remark } = form.values;
  const saving = useSaving(props);
  const checks = useChecks({ name }, (v) => problems({ name: need(v.name, '项目名称') }));
  const save = () => {
    if (!checks.passes()) return;
    const body = p ? { id: p.id, remark } : { name: name.trim(), remark };
    saving.send(() => projects.save(body), { ok: '项目已保存' });
  };
  return (
    <EditDialog title={p ? '编辑项目' : '新建项目'} onClose={props.onClose} onSave={save} saving={saving} perm="project:save">
      <Field label="名称" required={!p} error={checks.errors.name} hint={p ? '项目名称创建后不能修改' : undefined}>
        <input name="name" value={name} disabled={!!p} onInput={form.set('name')} autoFocus />
      </Field>
      <Field label="备注">
        <input name="remark" value={remark} onInput={form.set('remark')} />
      </Field>
    </EditDialog>
  );
}

function ProjectDetail(props: { project: Project; onClose: () => void }) {
  const pid = props.project.id;
  const envs = useLoad(() => projects.envs(pid), [pid]);
  const members = usePagedList((q) => projects.members(pid, q), [pid]);
  const [envName, setEnvName] = useState('');
  const [envRemark, setEnvRemark] = useState('');
  const [adding, setAdding] = useState(false);
  const envChecks = useChecks({ envName }, (v) => problems({ envName: need(v.envName, '环境名称') }));

  const addEnv = async (e: Event) => {
    e.preventDefault();
    if (!envChecks.passes()) return;
    const body = { name: envName.trim(), remark: envRemark, projectId: pid };
    if ((await attempt(() => projects.addEnv(pid, body), '环境已添加')) !== undefined) {
      setEnvName('');
      setEnvRemark('');
      envChecks.reset();
      envs.reload();
    }
  };
  const removeMember = async (m: Member) => {
    if (!(await confirmDialog(`把 ${m.username} 移出项目 ${props.project.name}？`))) return;
    if ((await attempt(() => projects.removeMember(pid, m.accountId), '已移除')) !== undefined) members.reload();
  };

  return (
    <Modal title={`项目：${props.project.name}`} onClose={props.onClose} wide>
      <section>
        <h3>环境</h3>
        {envs.error && <div class="error-box">{envs.error}</div>}
        <Table<Env>
          testid="envs"
          rows={envs.data ?? []}
          rowKey={(r) => r.id}
          columns={[
            { title: '名称', render: (r) => r.name },
            { title: '备注', render: (r) => r.remark },
            { title: '创建时间', render: (r) => formatDateTime(r.createTime) },
          ]}
        />
        <form class="inline-form" onSubmit={addEnv}>
          <input placeholder="环境名称，例如 test" value={envName} onInput={(e) => setEnvName(e.currentTarget.value)} aria-label="环境名称" />
          <input placeholder="备注" value={envRemark} onInput={(e) => setEnvRemark(e.currentTarget.value)} aria-label="环境备注" />
          <Btn kind="primary" perm="project:env:save" type="submit">
            添加环境
          </Btn>
          {envChecks.errors.envName && (
            <span class="field-error" role="alert">
              {envChecks.errors.envName}
            </span>
          )}
        </form>
      </section>
      <section>
        <h3>成员</h3>
        <PagedTable<Member>
          testid="members"
          list={members}
          rowKey={(r) => r.id}
          columns={[
            { title: '账号', render: (r) => r.username },
            { title: '加入时间', render: (r) => formatDateTime(r.createTime) },
            { title: '添加者', render: (r) => r.creator },
            {
              title: '操作',
              class: 'actions',
              render: (r) => (
                <Btn kind="link" perm="project:member:del" onClick={() => removeMember(r)}>
                  移除
                </Btn>
              ),
            },
          ]}
        />
        {/* Adding looks the account up in the account list. */}
        <Btn kind="primary" perm={['project:member:add', 'account:list']} onClick={() => setAdding(true)}>
          添加成员
        </Btn>
      </section>
      {adding && <AddMember projectId={pid} onClose={() => setAdding(false)} onDone={members.reload} />}
    </Modal>
  );
}

function AddMember(props: { projectId: number; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState('');
  const [query, setQuery] = useState('');
  const found = useLoad(() => accounts.list({ username: query, pageNum: 1, pageSize: 20 }), [query]);
  const add = async (a: AccountRow) => {
    const body = { accountId: a.id, username: a.username, projectId: props.projectId };
    if ((await attempt(() => projects.addMember(props.projectId, body), `已添加 ${a.username}`)) !== undefined) {
      props.onDone();
      props.onClose();
    }
  };
  return (
    <Modal title="添加成员" onClose={props.onClose}>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(name.trim());
        }}
      >
        <input placeholder="按用户名查找账号" value={name} onInput={(e) => setName(e.currentTarget.value)} aria-label="查找账号" autoFocus />
        <button class="btn" type="submit">
          查找
        </button>
      </form>
      {found.error && <div class="error-box">{found.error}</div>}
      <ul class="pick-list" aria-label="账号">
        {found.data?.list.map((a) => (
          <li key={a.id}>
            <span>{a.username}</span>
            <Btn kind="link" perm="project:member:add" onClick={() => add(a)}>
              添加
            </Btn>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
