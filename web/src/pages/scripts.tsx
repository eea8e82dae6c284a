// Scripts of a machine and the scripts shared by all machines: list, edit, delete, and run with
// a form built from the script's parameter description; the output is shown below.
import { useState } from 'preact/hooks';
import { errorText } from '../api/client';
import { machineScripts } from '../api/machines';
import type { MachineScript as Script } from '../api/types.gen';
import { need, problems } from '../checks';
import { Btn, EditDialog, Field, Table, attempt, confirmDialog, useChecks, useForm, useLoad, useSaving } from '../ui';

// The machine id that marks a script shared by every machine.
export const SHARED = 9999999;

// One parameter of a script: `model` is the placeholder {{.model}} in the script text.
export interface Param {
  name: string;
  model: string;
  placeholder?: string;
  options?: string;
}

export function parseParams(text: string | null | undefined): Param[] {
  if (!text) return [];
  try {
    const v = JSON.parse(text);
    if (!Array.isArray(v)) return [];
    return v.filter((p) => p && typeof p.model === 'string' && p.model).map((p) => ({
      name: String(p.name ?? p.model),
      model: String(p.model),
      placeholder: p.placeholder ? String(p.placeholder) : undefined,
      options: p.options ? String(p.options) : undefined,
    }));
  } catch {
    return [];
  }
}

const TYPES: [number, string][] = [
  [1, '普通'],
  [2, '需确认'],
];

export function ScriptsTab({ machineId }: { machineId: number }) {
  const load = (mid: number) => machineScripts.list(mid, { pageNum: 1, pageSize: 100 });
  const scripts = useLoad(async () => {
    const [own, shared] = await Promise.all([load(machineId), load(SHARED)]);
    return [...own.list, ...shared.list];
  }, [machineId]);
  const [editing, setEditing] = useState<Script | 'new' | null>(null);
  const [running, setRunning] = useState<Script | null>(null);
  const [output, setOutput] = useState<{ name: string; text: string; ok: boolean } | null>(null);

  const run = async (s: Script, values: Record<string, string> | null) => {
    setRunning(null);
    if (s.type === 2 && !values && !(await confirmDialog(`在这台机器上执行脚本 ${s.name}？`, false))) return;
    setOutput({ name: s.name, text: '执行中…', ok: true });
    try {
      const params = values && Object.keys(values).length > 0 ? JSON.stringify(values) : undefined;
      const text = await machineScripts.run(machineId, s.id, params);
      setOutput({ name: s.name, text: text ?? '', ok: true });
    } catch (e) {
      setOutput({ name: s.name, text: errorText(e), ok: false });
    }
  };
  const start = (s: Script) => (parseParams(s.params).length > 0 ? setRunning(s) : run(s, null));
  const remove = async (s: Script) => {
    if (!(await confirmDialog(`删除脚本 ${s.name}？`))) return;
    if ((await attempt(() => machineScripts.remove(machineId, s.id), '已删除')) !== undefined) scripts.reload();
  };

  return (
    <div class="page">
      <div class="toolbar">
        <span class="grow" />
        <Btn kind="primary" perm="machine:script:save" onClick={() => setEditing('new')}>
          新建脚本
        </Btn>
      </div>
      {scripts.error && <div class="error-box">{scripts.error}</div>}
      <Table<Script>
        testid="scripts"
        rows={scripts.data ?? []}
        rowKey={(s) => s.id}
        columns={[
          { title: '名称', render: (s) => s.name },
          { title: '说明', render: (s) => s.description },
          { title: '范围', render: (s) => (s.machineId === SHARED ? <span class="tag">所有机器</span> : '本机') },
          { title: '参数', render: (s) => parseParams(s.params).map((p) => p.name).join('、') },
          {
            title: '操作',
            class: 'actions',
            render: (s) => (
              <>
                <Btn kind="link" perm="machine:script:run" onClick={() => start(s)}>
                  执行
                </Btn>
                <Btn kind="link" perm="machine:script:save" onClick={() => setEditing(s)}>
                  编辑
                </Btn>
                <Btn kind="link" perm="machine:script:del" onClick={() => remove(s)}>
                  删除
                </Btn>
              </>
            ),
          },
        ]}
      />
      {output && (
        <section class="panel">
          <header class="panel-head">
            <h3>输出：{output.name}</h3>
            <button class="icon-btn" aria-label="关闭输出" onClick={() => setOutput(null)}>
              ×
            </button>
          </header>
          <pre class={'output' + (output.ok ? '' : ' output-error')} data-testid="script-output">
            {output.text || '（没有输出）'}
          </pre>
        </section>
      )}
      {editing && <ScriptForm machineId={machineId} script={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onDone={scripts.reload} />}
      {running && <RunForm script={running} onClose={() => setRunning(null)} onRun={(v) => run(running, v)} />}
    </div>
  );
}

// Every declared parameter is sent, left empty or not: the server refuses a run whose script names
// a parameter the request lacks.
function RunForm(props: { script: Script; onClose: () => void; onRun: (values: Record<string, string>) => void }) {
  const params = parseParams(props.script.params);
  const [values, setValues] = useState<Record<string, string>>({});
  return (
    <EditDialog
      title={`执行 ${props.script.name}`}
      onClose={props.onClose}
      onSave={() => props.onRun(Object.fromEntries(params.map((p) => [p.model, values[p.model] ?? ''])))}
      perm="machine:script:run"
      saveLabel="执行"
    >
      {params.map((p) => {
        const options = p.options?.split(',').map((o) => o.trim()).filter(Boolean) ?? [];
        const set = (v: string) => setValues({ ...values, [p.model]: v });
        return (
          <Field label={p.name} hint={`替换脚本中的 {{.${p.model}}}`}>
            {options.length > 0 ? (
              <select name={p.model} value={values[p.model] ?? ''} onChange={(e) => set(e.currentTarget.value)}>
                <option value="">请选择</option>
                {options.map((o) => (
                  <option value={o}>{o}</option>
                ))}
              </select>
            ) : (
              <input name={p.model} placeholder={p.placeholder} value={values[p.model] ?? ''} onInput={(e) => set(e.currentTarget.value)} />
            )}
          </Field>
        );
      })}
    </EditDialog>
  );
}

function ScriptForm(props: { machineId: number; script: Script | null; onClose: () => void; onDone: () => void }) {
  const s = props.script;
  const form = useForm({
    name: s?.name ?? '',
    description: s?.description ?? '',
    type: s?.type || 1,
    shared: s?.machineId === SHARED,
    script: s?.script ?? '',
  });
  const f = form.values;
  const [params, setParams] = useState<Param[]>(parseParams(s?.params));
  const setParam = (i: number, k: keyof Param, v: string) => setParams(params.map((p, j) => (j === i ? { ...p, [k]: v } : p)));
  const saving = useSaving(props);
  const checks = useChecks(f, (v) =>
    problems({ name: need(v.name, '名称'), description: need(v.description, '说明'), script: need(v.script, '脚本内容') }),
  );
  const save = () => {
    if (!checks.passes()) return;
    const clean = params.filter((p) => p.model.trim()).map((p) => ({ ...p, model: p.model.trim(), name: p.name.trim() || p.model.trim() }));
    const body = {
      id: s?.id ?? 0,
      name: f.name.trim(),
      description: f.description.trim(),
      type: f.type,
      machineId: f.shared ? SHARED : props.machineId,
      script: f.script,
      params: clean.length > 0 ? JSON.stringify(clean) : '',
    };
    saving.send(() => machineScripts.save(props.machineId, body), { ok: '脚本已保存' });
  };
  return (
    <EditDialog title={s ? '编辑脚本' : '新建脚本'} onClose={props.onClose} onSave={save} saving={saving} perm="machine:script:save" wide>
      <div class="form-grid">
        <Field label="名称" required error={checks.errors.name}>
          <input name="name" value={f.name} onInput={form.set('name')} autoFocus />
        </Field>
        <Field label="说明" required error={checks.errors.description}>
          <input name="description" value={f.description} onInput={form.set('description')} />
        </Field>
        <Field label="类型">
          <select name="type" value={f.type} onChange={form.set('type')}>
            {TYPES.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </Field>
        <label class="field field-check">
          <input type="checkbox" name="shared" checked={f.shared} onChange={form.set('shared')} />
          所有机器共用
        </label>
      </div>
      <Field label="脚本" required error={checks.errors.script} hint="用 {{.参数名}} 引用参数，例如 ls {{.dir}}">
        <textarea name="script" class="mono" rows={8} value={f.script} onInput={form.set('script')} />
      </Field>
      <div class="params">
        <span class="field-label">参数</span>
        {params.map((p, i) => (
          <div class="inline-form" key={i}>
            <input placeholder="参数名（显示）" aria-label="参数显示名" value={p.name} onInput={(e) => setParam(i, 'name', e.currentTarget.value)} />
            <input placeholder="引用名，如 dir" aria-label="参数引用名" value={p.model} onInput={(e) => setParam(i, 'model', e.currentTarget.value)} />
            <input placeholder="提示" aria-label="参数提示" value={p.placeholder ?? ''} onInput={(e) => setParam(i, 'placeholder', e.currentTarget.value)} />
            <input placeholder="可选值，逗号分隔" aria-label="参数可选值" value={p.options ?? ''} onInput={(e) => setParam(i, 'options', e.currentTarget.value)} />
            <button class="icon-btn" aria-label="删除参数" onClick={() => setParams(params.filter((_, j) => j !== i))}>
              ×
            </button>
          </div>
        ))}
        <button class="btn btn-small" onClick={() => setParams([...params, { name: '', model: '' }])}>
          + 参数
        </button>
      </div>
    </EditDialog>
  );
}
