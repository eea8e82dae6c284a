// Roles: list, add and edit (the code is fixed at creation), delete, and the resources a role
// grants as a tree of check boxes.
import { useState } from 'preact/hooks';
import { resources } from '../api/resources';
import { roles } from '../api/roles';
import type { ResourceNode, Role } from '../api/types.gen';
import { can } from '../session';
import { need, problems } from '../checks';
import { Btn, CheckTree, Field, Modal, PagedTable, StatusTag, attempt, confirmDialog, useChecks, useLoad, usePagedList } from '../ui';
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
  const [name, setName] = useState(r?.name ?? '');
  const [code, setCode] = useState(r?.code ?? '');
  const [remark, setRemark] = useState(r?.remark ?? '');
  const [status, setStatus] = useState(r?.status === 1 || !r ? 1 : -1);
  const checks = useChecks({ name, code }, (v) => problems({ name: need(v.name, '名称'), code: need(v.code, '编码') }));
  const save = async () => {
    if (!checks.passes()) return;
    const body = { id: r?.id ?? 0, name: name.trim(), code: code.trim(), remark, status };
    if ((await attempt(() => roles.save(body), '角色已保存')) !== undefined) {
      props.onDone();
      props.onClose();
    }
  };
  return (
    <Modal
      title={r ? '编辑角色' : '新建角色'}
      onClose={props.onClose}
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            取消
          </button>
          <Btn kind="primary" perm="role:add" onClick={save}>
            保存
          </Btn>
        </>
      }
    >
      <Field label="名称" required error={checks.errors.name}>
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} autoFocus />
      </Field>
      <Field label="编码" required error={checks.errors.code} hint={r ? '编码创建后不能修改' : '保存为大写；以 COMMON 开头的角色授予所有人'}>
        <input name="code" value={code} disabled={!!r} onInput={(e) => setCode(e.currentTarget.value)} />
      </Field>
      <Field label="备注">
        <input name="remark" value={remark} onInput={(e) => setRemark(e.currentTarget.value)} />
      </Field>
      {r && (
        <Field label="状态">
          <select name="status" value={status} onChange={(e) => setStatus(Number(e.currentTarget.value))}>
            <option value={1}>启用</option>
            <option value={-1}>禁用</option>
          </select>
        </Field>
      )}
    </Modal>
  );
}

function RoleResources(props: { role: Role; onClose: () => void }) {
  const all = useLoad(() => resources.tree(), []);
  const current = useLoad(() => roles.resourceIds(props.role.id), []);
  const [picked, setPicked] = useState<Set<number> | null>(null);
  const chosen = picked ?? new Set(current.data ?? []);
  const editable = can('role:saveResources');
  const save = async () => {
    if ((await attempt(() => roles.saveResources(props.role.id, [...chosen].join(',')), '资源已保存')) !== undefined) props.onClose();
  };
  return (
    <Modal
      title={`${props.role.name} 的资源`}
      onClose={props.onClose}
      wide
      footer={
        <>
          <button class="btn" onClick={props.onClose}>
            关闭
          </button>
          <Btn kind="primary" perm="role:saveResources" disabled={current.loading || all.loading} onClick={save}>
            保存
          </Btn>
        </>
      }
    >
      {(all.error || current.error) && <div class="error-box">{all.error || current.error}</div>}
      <div class="tree-box" aria-label="资源">
        <CheckTree
          nodes={all.data ?? []}
          checked={chosen}
          onChange={editable ? setPicked : undefined}
          label={(n) => (
            <>
              {n.name} <span class="tag">{(n as ResourceNode).type === 1 ? '菜单' : '权限'}</span>
              {(n as ResourceNode).status !== 1 && <span class="tag tag-off">禁用</span>}
            </>
          )}
        />
      </div>
    </Modal>
  );
}
