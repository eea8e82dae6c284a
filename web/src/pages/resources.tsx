// Resources: the tree of menus and permission codes; add (at the top or under a node), edit,
// enable and disable, delete (only leaves).
import { useState } from 'preact/hooks';
import { errorText } from '../api/client';
import { resources } from '../api/resources';
import type { Resource, ResourceNode } from '../api/types.gen';
import { need, problems } from '../checks';
import { Btn, EditDialog, Field, StatusTag, attempt, confirmDialog, useChecks, useLoad, useSaving } from '../ui';

type Editing = { parent: ResourceNode | null; id?: number };

export function ResourcesPage() {
  const tree = useLoad(() => resources.tree(), []);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [closed, setClosed] = useState<Set<number>>(new Set());

  const toggleOpen = (id: number) => {
    const next = new Set(closed);
    next.has(id) ? next.delete(id) : next.add(id);
    setClosed(next);
  };
  const setStatus = async (n: ResourceNode, status: number) => {
    if ((await attempt(() => resources.changeStatus(n.id, status), status === 1 ? '已启用' : '已禁用')) !== undefined) tree.reload();
  };
  const remove = async (n: ResourceNode) => {
    if (!(await confirmDialog(`删除资源 ${n.name}？它也会从所有角色中移除。`))) return;
    if ((await attempt(() => resources.remove(n.id), '已删除')) !== undefined) tree.reload();
  };

  const rows: { node: ResourceNode; depth: number }[] = [];
  const walk = (ns: ResourceNode[] | null, depth: number) => {
    for (const n of ns ?? []) {
      rows.push({ node: n, depth });
      if (!closed.has(n.id)) walk(n.children, depth + 1);
    }
  };
  walk(tree.data ?? null, 0);

  return (
    <div class="page">
      <div class="toolbar">
        <span class="muted">菜单决定账号看到的页面，权限编码决定能做的操作。</span>
        <span class="grow" />
        <Btn kind="primary" perm="resource:add" onClick={() => setEditing({ parent: null })}>
          新建顶级资源
        </Btn>
      </div>
      {tree.error && <div class="error-box">{tree.error}</div>}
      <div class="table-wrap">
        <table class="table table-tree" data-testid="resources">
          <thead>
            <tr>
              <th>名称</th>
              <th>类型</th>
              <th>状态</th>
              <th>创建者</th>
              <th class="actions">操作</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(({ node: n, depth }) => (
              <tr key={n.id}>
                <td>
                  <span style={{ paddingLeft: `${depth * 20}px` }} class="tree-cell">
                    {n.children ? (
                      <button class="icon-btn" aria-label={closed.has(n.id) ? '展开' : '收起'} onClick={() => toggleOpen(n.id)}>
                        {closed.has(n.id) ? '▸' : '▾'}
                      </button>
                    ) : (
                      <span class="icon-space" />
                    )}
                    {n.name}
                  </span>
                </td>
                <td>{n.type === 1 ? <span class="tag tag-menu">菜单</span> : <span class="tag">权限</span>}</td>
                <td>
                  <StatusTag status={n.status} />
                </td>
                <td>{n.creator}</td>
                <td class="actions">
                  <Btn kind="link" perm="resource:add" onClick={() => setEditing({ parent: n })}>
                    添加子资源
                  </Btn>
                  <Btn kind="link" perm="resource:add" onClick={() => setEditing({ parent: null, id: n.id })}>
                    编辑
                  </Btn>
                  {n.status === 1 ? (
                    <Btn kind="link" perm="resource:changeStatus" onClick={() => setStatus(n, -1)}>
                      禁用
                    </Btn>
                  ) : (
                    <Btn kind="link" perm="resource:changeStatus" onClick={() => setStatus(n, 1)}>
                      启用
                    </Btn>
                  )}
                  <Btn kind="link" perm="resource:delete" onClick={() => remove(n)}>
                    删除
                  </Btn>
                </td>
              </tr>
            ))}
            {rows.length === 0 && (
              <tr>
                <td colSpan={5} class="empty">
                  暂无资源
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
      {editing && <ResourceForm editing={editing} onClose={() => setEditing(null)} onDone={tree.reload} />}
    </div>
  );
}

function ResourceForm(props: { editing: Editing; onClose: () => void; onDone: () => void }) {
  const { parent, id } = props.editing;
  const existing = useLoad(() => (id ? resources.get(id) : Promise.resolve(null)), [id]);
  const [form, setForm] = useState<Partial<Resource> & { metaText?: string }>({});
  const r = existing.data;
  const value = <K extends keyof Resource>(k: K, fallback: Resource[K]) => (form[k] ?? r?.[k] ?? fallback) as Resource[K];
  const metaText = form.metaText ?? (r && r.meta !== 'null' ? prettyJson(r.meta) : '');
  const saving = useSaving(props);
  const checks = useChecks({ name: value('name', ''), code: value('code', '') }, (v) =>
    problems({ name: need(v.name, '名称'), code: need(v.code, '编码') }),
  );

  const save = () => {
    if (!checks.passes()) return;
    let meta: unknown = undefined;
    if (metaText.trim()) {
      try {
        meta = JSON.parse(metaText);
      } catch (e) {
        return saving.setError('前端数据不是合法的 JSON：' + errorText(e));
      }
      if (typeof meta !== 'object' || meta === null || Array.isArray(meta)) return saving.setError('前端数据必须是 JSON 对象');
    }
    const body = {
      id: id ?? 0,
      pid: id ? r?.pid ?? 0 : parent?.id ?? 0,
      name: value('name', '').trim(),
      code: value('code', '').trim(),
      type: value('type', parent ? 2 : 1),
      weight: Number(value('weight', 0)) || 0,
      meta,
    };
    saving.send(() => resources.save(body), { ok: '资源已保存' });
  };
  const set = (k: string, v: unknown) => setForm({ ...form, [k]: v });
  const title = id ? '编辑资源' : parent ? `在「${parent.name}」下添加资源` : '新建顶级资源';
  return (
    <EditDialog title={title} onClose={props.onClose} onSave={save} saving={saving} perm="resource:add" disabled={!!id && !r}>
      {existing.error && <div class="error-box">{existing.error}</div>}
      <Field label="名称" required error={checks.errors.name}>
        <input name="name" value={value('name', '')} onInput={(e) => set('name', e.currentTarget.value)} autoFocus />
      </Field>
      <Field label="编码" required error={checks.errors.code} hint="权限的编码就是接口要求的权限码，例如 machine:terminal；不能包含逗号">
        <input name="code" value={value('code', '')} onInput={(e) => set('code', e.currentTarget.value)} />
      </Field>
      <Field label="类型">
        <select name="type" value={value('type', parent ? 2 : 1)} onChange={(e) => set('type', Number(e.currentTarget.value))}>
          <option value={1}>菜单</option>
          <option value={2}>权限</option>
        </select>
      </Field>
      <Field label="排序" hint="同级资源按它从小到大排列">
        <input name="weight" type="number" value={value('weight', 0)} onInput={(e) => set('weight', e.currentTarget.value)} />
      </Field>
      <Field label="前端数据（JSON）" hint='菜单用 routeName 指定页面，例如 {"routeName":"MachineList"}'>
        <textarea name="meta" rows={4} value={metaText} onInput={(e) => set('metaText', e.currentTarget.value)} />
      </Field>
    </EditDialog>
  );
}

function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}
