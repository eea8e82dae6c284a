// The file entries of a machine (paths an administrator registered) and a browser for each:
// navigate with breadcrumbs, read and edit files inline, download, upload with progress, remove.
import { useState } from 'preact/hooks';
import { errorText } from '../api/client';
import { entryFiles, machineFiles, type EntryFiles } from '../api/machines';
import type { DirEntry as DirItem, MachineFile as FileEntry } from '../api/types.gen';
import { can } from '../session';
import { need, problems } from '../checks';
import { Btn, EditDialog, Field, FileIcon, Modal, NoRight, Table, attempt, confirmDialog, toast, useChecks, useForm, useLoad, useSaving } from '../ui';
import { formatBytes } from '../format';

const DIR = 1;
const FILE = 2;

export function FilesTab({ machineId }: { machineId: number }) {
  const entries = useLoad(() => machineFiles.list(machineId, { pageNum: 1, pageSize: 100 }), [machineId]);
  const [selected, setSelected] = useState<FileEntry | null>(null);
  const [adding, setAdding] = useState<FileEntry | 'new' | null>(null);
  const list = entries.data?.list ?? [];
  const current = selected && list.find((e) => e.id === selected.id) ? selected : list[0] ?? null;

  const remove = async (e: FileEntry) => {
    if (!(await confirmDialog(`删除文件配置 ${e.name}？机器上的文件不受影响。`))) return;
    if ((await attempt(() => machineFiles.remove(machineId, e.id), '已删除')) !== undefined) entries.reload();
  };

  return (
    <div class="files">
      <aside class="files-entries panel">
        <header class="panel-head">
          <h3>文件配置</h3>
          <Btn kind="link" perm="machine:file:add" onClick={() => setAdding('new')}>
            添加
          </Btn>
        </header>
        {entries.error && <div class="error-box">{entries.error}</div>}
        <ul class="entry-list">
          {list.map((e) => (
            <li key={e.id} class={current?.id === e.id ? 'entry-on' : ''}>
              <button class="entry-name" onClick={() => setSelected(e)} title={e.path}>
                <span>
                  <FileIcon dir={e.type !== FILE} /> {e.name}
                </span>
                <span class="muted mono">{e.path}</span>
              </button>
              <span class="entry-actions">
                <Btn kind="link" perm="machine:file:add" onClick={() => setAdding(e)}>
                  编辑
                </Btn>
                <Btn kind="link" perm="machine:file:del" onClick={() => remove(e)}>
                  删除
                </Btn>
              </span>
            </li>
          ))}
        </ul>
        {entries.data && list.length === 0 && <p class="muted">还没有文件配置。{can('machine:file:add') ? '先添加一个目录。' : ''}</p>}
      </aside>
      <section class="files-main">
        {current ? <Browser machineId={machineId} entry={current} key={current.id} /> : <p class="muted pad">选择左边的文件配置。</p>}
      </section>
      {adding && (
        <EntryForm machineId={machineId} entry={adding === 'new' ? null : adding} onClose={() => setAdding(null)} onDone={entries.reload} />
      )}
    </div>
  );
}

function EntryForm(props: { machineId: number; entry: FileEntry | null; onClose: () => void; onDone: () => void }) {
  const e = props.entry;
  const form = useForm({ name: e?.name ?? '', path: e?.path ?? '', type: e?.type ?? DIR });
  const f = form.values;
  const saving = useSaving(props);
  const checks = useChecks(f, (v) =>
    problems({ name: need(v.name, '名称'), path: need(v.path, '路径') || (v.path.trim().startsWith('/') ? '' : '路径应为以 / 开头的绝对路径') }),
  );
  const save = () => {
    if (!checks.passes()) return;
    const body = { id: e?.id ?? 0, name: f.name.trim(), path: f.path.trim(), type: f.type, machineId: props.machineId };
    saving.send(() => machineFiles.save(props.machineId, body), { ok: '文件配置已保存' });
  };
  return (
    <EditDialog title={e ? '编辑文件配置' : '添加文件配置'} onClose={props.onClose} onSave={save} saving={saving} perm="machine:file:add">
      <Field label="名称" required error={checks.errors.name}>
        <input name="name" value={f.name} onInput={form.set('name')} autoFocus />
      </Field>
      <Field label="路径" required error={checks.errors.path} hint="绝对路径；所有文件操作都限制在它之内">
        <input name="path" class="mono" value={f.path} onInput={form.set('path')} placeholder="/var/log" />
      </Field>
      <Field label="类型">
        <select name="type" value={f.type} onChange={form.set('type')}>
          <option value={DIR}>目录</option>
          <option value={FILE}>文件</option>
        </select>
      </Field>
    </EditDialog>
  );
}

function trimSlash(p: string): string {
  return p.length > 1 ? p.replace(/\/+$/, '') : p;
}

function Browser({ machineId, entry }: { machineId: number; entry: FileEntry }) {
  const root = trimSlash(entry.path);
  const [dir, setDir] = useState(root);
  const [openFile, setOpenFile] = useState<string | null>(entry.type === FILE && can('machine:file:read') ? root : null);
  const [progress, setProgress] = useState<number | null>(null);
  const base = entryFiles(machineId, entry.id);
  const listing = useLoad(
    () => (entry.type === FILE ? Promise.resolve([] as DirItem[]) : base.readDir(dir)),
    [dir],
  );
  const items = [...(listing.data ?? [])].sort((a, b) => (a.type === b.type ? a.name.localeCompare(b.name) : a.type === 'd' ? -1 : 1));

  // Breadcrumbs start at the entry's own path: nothing above it may be reached.
  const crumbs: [string, string][] = [[entry.name, root]];
  if (dir !== root) {
    const rest = dir.slice(root === '/' ? 1 : root.length + 1).split('/');
    let p = root;
    for (const part of rest) {
      p = p === '/' ? '/' + part : p + '/' + part;
      crumbs.push([part, p]);
    }
  }

  const remove = async (it: DirItem) => {
    const what = it.type === 'd' ? '目录（必须为空）' : '文件';
    if (!(await confirmDialog(`删除${what} ${it.path}？此操作无法撤销。`))) return;
    if ((await attempt(() => base.remove(it.path), '已删除')) !== undefined) listing.reload();
  };
  const onUpload = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    const form = new FormData();
    form.append('path', dir);
    form.append('file', file);
    setProgress(0);
    try {
      await base.upload(form, setProgress);
      toast(`${file.name} 已上传，服务器正在写入机器`);
      // The server copies the file to the machine after answering; look again shortly.
      for (const wait of [300, 700, 1500, 3000]) {
        await new Promise((r) => setTimeout(r, wait));
        const now = await base.readDir(dir).catch(() => null);
        if (now?.some((x) => x.name === file.name)) break;
      }
      listing.reload();
    } catch (e) {
      toast(errorText(e), 'error');
    } finally {
      setProgress(null);
    }
  };

  return (
    <div class="browser">
      {entry.type !== FILE && (
        <>
          <div class="toolbar">
            <nav class="crumbs" aria-label="路径">
              {crumbs.map(([label, p], i) => (
                <>
                  {i > 0 && <span class="crumb-sep">/</span>}
                  <button class="crumb" onClick={() => setDir(p)} aria-current={p === dir ? 'page' : undefined}>
                    {label}
                  </button>
                </>
              ))}
            </nav>
            <span class="grow" />
            <button class="btn btn-small" onClick={listing.reload}>
              刷新
            </button>
            <label class={'btn btn-small' + (can('machine:file:upload') ? '' : ' is-disabled')} title={can('machine:file:upload') ? '上传到当前目录' : '没有权限（machine:file:upload）'}>
              上传
              <input
                type="file"
                hidden
                name="upload"
                disabled={!can('machine:file:upload') || progress !== null}
                onChange={(e) => onUpload(e.currentTarget)}
              />
            </label>
          </div>
          {progress !== null && (
            <div class="progress" role="progressbar" aria-valuenow={Math.round(progress * 100)} aria-valuemin={0} aria-valuemax={100}>
              <div class="progress-bar" style={{ width: `${Math.round(progress * 100)}%` }} />
              <span>{Math.round(progress * 100)}%</span>
            </div>
          )}
          {listing.error && <div class="error-box">{listing.error}</div>}
          <Table<DirItem>
            testid="dir"
            rows={items}
            rowKey={(r) => r.path}
            empty={listing.loading ? '读取中…' : '空目录'}
            columns={[
              {
                title: '名称',
                render: (it) =>
                  it.type === 'd' ? (
                    <a href="javascript:void 0" onClick={() => setDir(trimSlash(it.path))}>
                      <FileIcon dir /> {it.name}
                    </a>
                  ) : can('machine:file:read') ? (
                    <a href="javascript:void 0" onClick={() => setOpenFile(it.path)}>
                      <FileIcon dir={false} /> {it.name}
                    </a>
                  ) : (
                    <span title="没有权限（machine:file:read）">
                      <FileIcon dir={false} /> {it.name}
                    </span>
                  ),
              },
              { title: '大小', render: (it) => (it.type === 'd' ? '' : formatBytes(it.size)) },
              {
                title: '操作',
                class: 'actions',
                render: (it) => (
                  <>
                    {it.type !== 'd' && (
                      <Btn kind="link" perm="machine:file:read" onClick={() => attempt(() => base.download(it.path, it.name))}>
                        下载
                      </Btn>
                    )}
                    <Btn kind="link" perm="machine:file:rm" onClick={() => remove(it)}>
                      删除
                    </Btn>
                  </>
                ),
              },
            ]}
          />
        </>
      )}
      {entry.type === FILE && !can('machine:file:read') && <NoRight perm="machine:file:read" what="文件内容" />}
      {openFile && <FileEditor base={base} path={openFile} onClose={entry.type === FILE ? undefined : () => setOpenFile(null)} onSaved={listing.reload} />}
    </div>
  );
}

function FileEditor(props: { base: EntryFiles; path: string; onClose?: () => void; onSaved: () => void }) {
  const content = useLoad(() => props.base.read(props.path), [props.path]);
  const [text, setText] = useState<string | null>(null);
  const value = text ?? content.data ?? '';
  const name = props.path.slice(props.path.lastIndexOf('/') + 1) || props.path;
  const writable = can('machine:file:write');
  const save = async () => {
    if (!value) return toast('不能保存空内容', 'error');
    if ((await attempt(() => props.base.write(props.path, value), '文件已保存')) !== undefined) {
      setText(null);
      content.reload();
      props.onSaved();
    }
  };
  const body = (
    <>
      {content.error && (
        <div class="error-box">
          {content.error}
          <Btn kind="link" perm="machine:file:read" onClick={() => attempt(() => props.base.download(props.path, name))}>
            下载
          </Btn>
        </div>
      )}
      {!content.error && (
        <textarea
          class="file-text mono"
          aria-label="文件内容"
          spellcheck={false}
          readOnly={!writable}
          value={content.loading && content.data === undefined ? '读取中…' : value}
          onInput={(e) => setText(e.currentTarget.value)}
        />
      )}
    </>
  );
  const footer = (
    <>
      {text !== null && <span class="muted">有未保存的修改</span>}
      <Btn perm="machine:file:read" onClick={() => attempt(() => props.base.download(props.path, name))}>
        下载
      </Btn>
      <Btn kind="primary" perm="machine:file:write" disabled={text === null} onClick={save}>
        保存
      </Btn>
    </>
  );
  const close = async () => {
    if (text !== null && !(await confirmDialog('有未保存的修改，确定关闭？', false))) return;
    props.onClose?.();
  };
  if (!props.onClose)
    return (
      <div class="panel">
        <h3 class="mono">{props.path}</h3>
        {body}
        <div class="modal-foot">{footer}</div>
      </div>
    );
  return (
    <Modal title={props.path} onClose={close} wide footer={footer}>
      {body}
    </Modal>
  );
}
