// Machines: the registry (list, add, edit, delete; the server tests the login before saving, an
// edit may keep the stored password, and a machine may belong to a project) and one page per
// machine with its terminals, files, scripts and status, each tab shown to accounts holding its
// code.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { machines } from '../api/machines';
import { projects as projectApi } from '../api/projects';
import type { MachineRow, Project } from '../api/types.gen';
import { href, route, setQuery } from '../router';
import { can } from '../session';
import { need, password, port, problems } from '../checks';
import { Btn, EditDeleteLinks, EditDialog, Field, MissingFeature, NoRight, PagedTable, PermLink, Tabs, attempt, confirmDialog, keepRefused, useChecks, useForm, useLoad, usePagedList, useSaving } from '../ui';
import { FilesTab } from './files';
import { ScriptsTab } from './scripts';
import { StatusTab } from './status';
import type { TerminalProps } from './terminal';
import { formatDateTime } from '../format';

type Tab = 'terminal' | 'files' | 'scripts' | 'status';

// Each tab of a machine's page and the code its first call needs.
const TABS: [Tab, string, string][] = [
  ['terminal', '终端', 'machine:terminal'],
  ['files', '文件', 'machine:file:list'],
  ['scripts', '脚本', 'machine:script:list'],
  ['status', '状态', 'machine:status'],
];

// The projects the account sees (all of them with project:all), for names and the form's choice.
function useProjects() {
  return useLoad(() => projectApi.list({ pageNum: 1, pageSize: 500 }), []);
}

export function MachinesPage() {
  const [editing, setEditing] = useState<MachineRow | 'new' | null>(null);
  const list = usePagedList((q) => machines.list(q), []);
  const projects = useProjects();
  if (list.missing) return <MissingFeature what="机器管理" />;
  const projectName = (id: number | undefined) => {
    if (!id) return '-';
    return projects.data?.list.find((p) => p.id === id)?.name ?? `项目 ${id}`;
  };

  const remove = async (m: MachineRow) => {
    if (!(await confirmDialog(`删除机器 ${m.name}（${m.ip}）？它的文件配置和脚本也会删除。`))) return;
    if ((await attempt(() => machines.remove(m.id), '已删除')) !== undefined) list.reload();
  };
  const open = (m: MachineRow, tab: string) => href(`/machines/${m.id}`, { tab, name: m.name });

  return (
    <div class="page">
      <div class="toolbar">
        <span class="grow" />
        <Btn kind="primary" perm="machine:save" onClick={() => setEditing('new')}>
          添加机器
        </Btn>
      </div>
      <PagedTable<MachineRow>
        testid="machines"
        list={list}
        rowKey={(r) => r.id}
        columns={[
          { title: '名称', render: (r) => <a href={open(r, firstTab())}>{r.name}</a> },
          { title: '地址', render: (r) => `${r.ip}:${r.port}` },
          { title: '用户', render: (r) => r.username },
          { title: '项目', render: (r) => projectName(r.projectId) },
          { title: '创建', render: (r) => `${r.creator} ${formatDateTime(r.createTime)}` },
          {
            title: '操作',
            class: 'actions',
            render: (r) => (
              <>
                {TABS.map(([tab, label, perm]) => (
                  <PermLink perm={perm} href={open(r, tab)}>
                    {label}
                  </PermLink>
                ))}
                <EditDeleteLinks edit="machine:save" del="machine:del" onEdit={() => setEditing(r)} onDelete={() => remove(r)} />
              </>
            ),
          },
        ]}
      />
      {editing && (
        <MachineForm
          machine={editing === 'new' ? null : editing}
          projects={projects.data?.list ?? []}
          onClose={() => setEditing(null)}
          onDone={list.reload}
        />
      )}
    </div>
  );
}

// The first tab of a machine's page the account may see (status when it may see none: that tab
// then says which code it lacks).
function firstTab(): Tab {
  return TABS.find(([, , perm]) => can(perm))?.[0] ?? 'status';
}

function MachineForm(props: { machine: MachineRow | null; projects: Project[]; onClose: () => void; onDone: () => void }) {
  const m = props.machine;
  const form = useForm({
    name: m?.name ?? '',
    ip: m?.ip ?? '',
    port: m?.port ?? 22,
    username: m?.username ?? '',
    password: '',
    projectId: m?.projectId ?? 0,
  });
  const f = form.values;
  const set = form.set;
  const saving = useSaving(props);
  const moved = !!m && (f.ip.trim() !== m.ip || f.port !== m.port);
  const checks = useChecks(f, (v) =>
    problems({
      name: need(v.name, '名称'),
      ip: need(v.ip, '地址'),
      port: port(v.port, 'SSH 端口'),
      username: need(v.username, '用户名'),
      password: password(v.password, !!m, moved),
    }),
  );
  // A project the list does not hold (not loaded, or gone) stays chosen under its id.
  const known = f.projectId === 0 || props.projects.some((p) => p.id === f.projectId);
  const save = () => {
    if (!checks.passes()) return;
    const keep = !!m && !f.password;
    const body = { id: m?.id ?? 0, ...f, ip: f.ip.trim(), ...(keep ? { keepPassword: true } : {}) };
    // A failed test login is the usual reason; keep the dialog open with the server's words.
    saving.send(() => machines.save(body), { failed: (e) => checks.failed(keep ? keepRefused(e) : e) });
  };
  const err = checks.errors;
  return (
    <EditDialog title={m ? '编辑机器' : '添加机器'} onClose={props.onClose} onSave={save} saving={saving} busyLabel="测试登录中…">
      <div class="form-grid">
        <Field label="名称" required error={err.name}>
          <input name="name" value={f.name} onInput={set('name')} autoFocus />
        </Field>
        <Field label="地址" required error={err.ip}>
          <input name="ip" value={f.ip} onInput={set('ip')} placeholder="主机名或 IP" />
        </Field>
        <Field label="SSH 端口" required error={err.port}>
          <input name="port" type="number" min={1} max={65535} value={f.port} onInput={set('port')} />
        </Field>
        <Field label="用户名" required error={err.username}>
          <input name="username" value={f.username} onInput={set('username')} autoComplete="off" />
        </Field>
        <Field label="密码" required={!m || moved} error={err.password} hint={m ? '留空则保留原密码' : undefined}>
          <input name="password" type="password" value={f.password} onInput={set('password')} autoComplete="new-password" />
        </Field>
        <Field label="项目" error={err.projectId} hint="可不选；属于项目的机器只有项目成员可见">
          <select name="projectId" value={f.projectId} onChange={set('projectId')}>
            <option value={0}>不属于任何项目</option>
            {!known && <option value={f.projectId}>项目 {f.projectId}</option>}
            {props.projects.map((p) => (
              <option value={p.id} key={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <p class="muted">保存前服务器会用这些信息登录一次。</p>
    </EditDialog>
  );
}

// ---------------------------------------------------------------- one machine

let terminalModule: Promise<ComponentType<TerminalProps>> | null = null;
const loadTerminal = () => (terminalModule ??= import('./terminal').then((m) => m.TerminalView));

export function MachinePage({ id }: { id: number }) {
  const q = route.value.query;
  const tab = (q.get('tab') as Tab) || firstTab();
  const name = q.get('name') || `机器 ${id}`;
  return (
    <div class="page machine-page">
      <div class="toolbar">
        <a href="#/machines" class="btn btn-small">
          ← 机器列表
        </a>
        <h2 class="machine-name">{name}</h2>
        <Tabs<Tab> tabs={TABS.map(([t, label]) => [t, label])} current={tab} onChange={(t) => setQuery('tab', t)} />
      </div>
      {/* Terminals stay open while another tab is shown. */}
      <div class="tab-panel" hidden={tab !== 'terminal'}>
        <TerminalTabs machineId={id} visible={tab === 'terminal'} />
      </div>
      {tab === 'files' && (can('machine:file:list') ? <FilesTab machineId={id} /> : <NoRight perm="machine:file:list" what="文件" />)}
      {tab === 'scripts' && (can('machine:script:list') ? <ScriptsTab machineId={id} /> : <NoRight perm="machine:script:list" what="脚本" />)}
      {tab === 'status' && (can('machine:status') ? <StatusTab machineId={id} /> : <NoRight perm="machine:status" what="机器状态" />)}
    </div>
  );
}

function TerminalTabs({ machineId, visible }: { machineId: number; visible: boolean }) {
  const [tabs, setTabs] = useState<number[]>([]);
  const [current, setCurrent] = useState(0);
  const [View, setView] = useState<ComponentType<TerminalProps> | null>(null);
  const [error, setError] = useState('');
  const [seq, setSeq] = useState(1);

  const add = () => {
    setTabs((t) => [...t, seq]);
    setCurrent(seq);
    setSeq(seq + 1);
  };
  // The first visit opens one terminal.
  useEffect(() => {
    if (visible && tabs.length === 0 && can('machine:terminal')) add();
    if (visible && !View)
      loadTerminal().then(
        (c) => setView(() => c),
        () => setError('终端组件加载失败，请刷新重试'),
      );
  }, [visible]);
  const close = (n: number) => {
    const rest = tabs.filter((x) => x !== n);
    setTabs(rest);
    if (current === n) setCurrent(rest[rest.length - 1] ?? 0);
  };

  if (!can('machine:terminal')) return <NoRight perm="machine:terminal" what="终端" />;
  return (
    <div class="terminals">
      <div class="term-tabs" role="tablist">
        {tabs.map((n) => (
          <span class={'term-tab' + (n === current ? ' term-tab-on' : '')} role="tab" aria-selected={n === current}>
            <button class="term-tab-name" onClick={() => setCurrent(n)}>
              终端 {n}
            </button>
            <button class="icon-btn" aria-label={`关闭终端 ${n}`} onClick={() => close(n)}>
              ×
            </button>
          </span>
        ))}
        <button class="btn btn-small" onClick={add}>
          + 新终端
        </button>
      </div>
      {error && <div class="error-box">{error}</div>}
      {View ? (
        tabs.map((n) => <View key={n} machineId={machineId} active={visible && n === current} />)
      ) : (
        <p class="muted pad">加载终端…</p>
      )}
      {tabs.length === 0 && <p class="muted pad">没有打开的终端。</p>}
    </div>
  );
}
