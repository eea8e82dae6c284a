// Roles: list, add and edit (the code is fixed at creation), delete, and the resources a role
// grants as a tree of check boxes.
import { useState } from 'preact/hooks';
import { resources } from '../api/resources';
import { roles } from '../api/roles';
import type { ResourceNode, Role } from '../api/types.gen';
import { can } from '../session';
import { need, problems } from '../checks';
import { Btn, CheckTree, EditDialog, Field, PagedTable, StatusTag, attempt, confirmDialog, useChecks, useForm, useLoad, usePagedList, useSaving } from '../ui';
import { formatDateTime } from '../format';

export function RolesPage() {
  const [editing, setEditing] = useState<Role | 'new' | null>(null);
  const [granting, setGranting] = useState<Role | null>(null);
  const list = usePagedList((q) => roles.list(q), []);

  const remove = async (r: Role) => {
    if (!(await confirmDialog(`删除角色 ${r.name}？拥有它的账号将失去它授予的权限。`))) return;
    if ((await attempt(() => roles.remove(r.id), '已删除')) !== undefined) list.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <span class="grow" />
        <Btn kind="primary" perm="role:add" onClick={() => setEditing('new')}>
          新建角色
        </Btn>
      </div>
      <PagedTable<Role>
        testid="roles"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '名称', render: (r) => r.name },
          { title: '编码', render: (r) => <code>{r.code}</code> },
          { title: '状态', render: (r) => <StatusTag status={r.status} /> },
          { title: '备注', render: (r) => r.remark },
          { title: '创建时间', render: (r) => formatDateTime(r.createTime) },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <Btn kind="link" perm="role:add" onClick={() => setEditing(r)}>
                  编辑
                </Btn>
                <Btn kind="link" perm="resource:list" onClick={() => setGranting(r)}>
                  资源
                </Btn>
                <Btn kind="link" perm="role:del" onClick={() => remove(r)}>
                  删除
                </Btn>
              </>
            ),
          },
        ]}
      />
      {editing && <RoleForm role={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={list.reload} />}
      {granting && <RoleResources role={granting} onClose={() => setGranting(null)} />}
    </div>
  );
}

function RoleForm(props: { role: Role | null; onClose: () => void; onDone: () => void }) {
  const r = props.role;
  const form = useForm({ name: r?.name ?? '', code: r?.code ?? '', remark: r?.remark ?? '', status: r?.status === 1 || !r ? 1 : -1 });
  const f = form.values;
  const saving = useSaving(props);
  const checks = useChecks(f, (v) => problems({ name: need(v.name, '名称'), code: need(v.code, '编码') }));
  const save = () => {
    if (!checks.passes()) return;
    const body = { id: r?.id ?? 0, ...f, name: f.name.trim(), code: f.code.trim() };
    saving.send(() => roles.save(body), { ok: '角色已保存' });
  };
  return (
    <EditDialog title={r ? '编辑角色' : '新建角色'} onClose={props.onClose} onSave={save} saving={saving} perm="role:add">
      <Field label="名称" required error={checks.errors.name}>
        <input name="name" value={f.name} onInput={form.set('name')} autoFocus />
      </Field>
      <Field label="编码" required error={checks.errors.code} hint={r ? '编码创建后不能修改' : '保存为大写；以 COMMON 开头的角色授予所有人'}>
        <input name="code" value={f.code} disabled={!!r} onInput={form.set('code')} />
      </Field>
      <Field label="备注">
        <input name="remark" value={f.remark} onInput={form.set('remark')} />
      </Field>
      {r && (
        <Field label="状态">
          <select name="status" value={f.status} onChange={form.set('status')}>
            <option value={1}>启用</option>
            <option value={-1}>禁用</option>
          </select>
        </Field>
      )}
    </EditDialog>
  );
}

function RoleResources(props: { role: Role; onClose: () => void }) {
  const all = useLoad(() => resources.tree(), []);
  const current = useLoad(() => roles.resourceIds(props.role.id), []);
  const [picked, setPicked] = useState<Set<number> | null>(null);
  const chosen = picked ?? new Set(current.data ?? []);
  const editable = can('role:saveResources');
  const saving = useSaving(props);
  const save = () => saving.send(() => roles.saveResources(props.role.id, [...chosen].join(',')), { ok: '资源已保存' });
  return (
    <EditDialog
      title={`${props.role.name} 的资源`}
      onClose={props.onClose}
      onSave={save}
      saving={saving}
      perm="role:saveResources"
      disabled={current.loading || all.loading}
      cancelLabel="关闭"
      wide
    >
      {(all.error || current.error) && <div class="error-box">{all.error || current.error}</div>}
      <div class="tree-box" aria-label="资源">
        <CheckTree<ResourceNode>
          nodes={all.data ?? []}
          checked={chosen}
          onChange={editable ? setPicked : undefined}
          label={(n) => (
            <>
              {n.name} <span class="tag">{n.type === 1 ? '菜单' : '权限'}</span>
              {n.status !== 1 && <span class="tag tag-off">禁用</span>}
            </>
          )}
        />
      </div>
    </EditDialog>
  );
}
