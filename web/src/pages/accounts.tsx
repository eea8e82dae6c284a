// Accounts: list with a name filter, create (the first password is the user name, replaced at the
// first sign-in), enable and disable, delete, and roles.
import { useState } from 'preact/hooks';
import { accounts } from '../api/accounts';
import { roles as roleApi } from '../api/roles';
import type { AccountRow, ResourceTree } from '../api/types.gen';
import { length, problems } from '../checks';
import { Btn, CheckTree, EditDialog, Field, Modal, PagedTable, StatusTag, attempt, confirmDialog, useChecks, useLoad, usePagedList, useSaving } from '../ui';
import { can } from '../session';
import { formatDateTime } from '../format';

// Disabling writes a status other than 1; 0 would leave the stored status unchanged.
const DISABLED = -1;

export function AccountsPage() {
  const [filter, setFilter] = useState('');
  const [applied, setApplied] = useState('');
  const [creating, setCreating] = useState(false);
  const [rolesOf, setRolesOf] = useState<AccountRow | null>(null);
  const [rightsOf, setRightsOf] = useState<AccountRow | null>(null);
  const list = usePagedList((q) => accounts.list({ ...q, username: applied }), [applied]);

  const setStatus = async (a: AccountRow, status: number) => {
    const r = await attempt(() => accounts.changeStatus(a.id, status), status === 1 ? '已启用' : '已禁用');
    if (r !== undefined) list.reload();
  };
  const remove = async (a: AccountRow) => {
    if (!(await confirmDialog(`删除账号 ${a.username}？删除后无法恢复。`))) return;
    const r = await attempt(() => accounts.remove(a.id), '已删除');
    if (r !== undefined) list.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            list.setPageNum(1);
            setApplied(filter.trim());
          }}
        >
          <input placeholder="按用户名查找" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} aria-label="用户名" />
          <button class="btn" type="submit">
            查询
          </button>
        </form>
        <span class="grow" />
        <Btn kind="primary" perm="account:add" onClick={() => setCreating(true)}>
          新建账号
        </Btn>
      </div>
      <PagedTable<AccountRow>
        testid="accounts"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '用户名', render: (r) => r.username },
          { title: '状态', render: (r) => <StatusTag status={r.status} /> },
          { title: '最后登录', render: (r) => formatDateTime(r.lastLoginTime) },
          { title: '创建时间', render: (r) => formatDateTime(r.createTime) },
          { title: '创建者', render: (r) => r.creator },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                <Btn kind="link" perm="role:list" onClick={() => setRolesOf(r)}>
                  角色
                </Btn>
                <Btn kind="link" onClick={() => setRightsOf(r)}>
                  权限
                </Btn>
                {r.status === 1 ? (
                  <Btn kind="link" perm="account:del" onClick={() => setStatus(r, DISABLED)}>
                    禁用
                  </Btn>
                ) : (
                  <Btn kind="link" perm="account:del" onClick={() => setStatus(r, 1)}>
                    启用
                  </Btn>
                )}
                <Btn kind="link" perm="account:del" class="danger-link" onClick={() => remove(r)}>
                  删除
                </Btn>
              </>
            ),
          },
        ]}
      />
      {creating && <CreateAccount onClose={() => setCreating(false)} onDone={list.reload} />}
      {rolesOf && <AccountRoles account={rolesOf} onClose={() => setRolesOf(null)} />}
      {rightsOf && <AccountRights account={rightsOf} onClose={() => setRightsOf(null)} />}
    </div>
  );
}

function CreateAccount(props: { onClose: () => void; onDone: () => void }) {
  const [username, setUsername] = useState('');
  const saving = useSaving(props);
  const checks = useChecks({ username }, (v) => problems({ username: length(v.username, 4, 16, '用户名') }));
  const submit = (e?: Event) => {
    e?.preventDefault();
    if (checks.passes()) saving.send(() => accounts.create(username.trim()), { ok: '账号已创建，初始密码与用户名相同' });
  };
  return (
    <EditDialog title="新建账号" onClose={props.onClose} onSave={submit} saving={saving} saveLabel="创建">
      <form onSubmit={submit}>
        <Field label="用户名" required error={checks.errors.username} hint="4 到 16 个字符；初始密码与用户名相同，用户首次登录时须设置自己的密码">
          <input name="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} autoFocus />
        </Field>
      </form>
    </EditDialog>
  );
}

function AccountRoles(props: { account: AccountRow; onClose: () => void }) {
  const editable = can('account:saveRoles');
  const roles = useLoad(() => roleApi.list({ pageNum: 1, pageSize: 500 }), []);
  const current = useLoad(() => accounts.roleIds(props.account.id), []);
  const [picked, setPicked] = useState<Set<number> | null>(null);
  const chosen = picked ?? new Set(current.data ?? []);
  const toggle = (id: number, on: boolean) => {
    const next = new Set(chosen);
    on ? next.add(id) : next.delete(id);
    setPicked(next);
  };
  const saving = useSaving(props);
  const save = () => saving.send(() => accounts.saveRoles(props.account.id, [...chosen].join(',')), { ok: '角色已保存' });
  return (
    <EditDialog
      title={`${props.account.username} 的角色`}
      onClose={props.onClose}
      onSave={save}
      saving={saving}
      perm="account:saveRoles"
      disabled={current.loading}
      cancelLabel="关闭"
    >
      {(roles.error || current.error) && <div class="error-box">{roles.error || current.error}</div>}
      <ul class="check-list" aria-label="角色">
        {roles.data?.list.map((r) => (
          <li key={r.id}>
            <label>
              <input
                type="checkbox"
                disabled={!editable}
                checked={chosen.has(r.id)}
                onChange={(e) => toggle(r.id, e.currentTarget.checked)}
              />
              {r.name} <span class="muted">{r.code}</span> {r.status !== 1 && <span class="tag tag-off">禁用</span>}
            </label>
          </li>
        ))}
      </ul>
      {roles.data && roles.data.list.length === 0 && <p class="muted">还没有角色</p>}
    </EditDialog>
  );
}

function AccountRights(props: { account: AccountRow; onClose: () => void }) {
  const tree = useLoad(() => accounts.resources(props.account.id), []);
  const all = new Set<number>();
  const walk = (ns: ResourceTree) => ns?.forEach((n) => (all.add(n.id), walk(n.children)));
  walk(tree.data ?? null);
  return (
    <Modal title={`${props.account.username} 可用的资源`} onClose={props.onClose}>
      {tree.error && <div class="error-box">{tree.error}</div>}
      {tree.data === null ? <p class="muted">没有任何资源</p> : <CheckTree nodes={tree.data ?? []} checked={all} />}
    </Modal>
  );
}
