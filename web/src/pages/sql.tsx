// The SQL editor (its own chunk, with CodeMirror): completion of tables and columns from the
// database's hints, run the selection or the statement at the cursor, results as a grid, the
// user's saved SQL restored and saved, a table list with column details, and a query history
// kept in this browser. Each part needs its own code (db:sql:read to run, db:meta for tables and
// completion, db:sql:saved for the saved SQL); without db:sql:write the server runs reads only.
import { MySQL, sql, type SQLNamespace } from '@codemirror/lang-sql';
import { Compartment, EditorState, Prec } from '@codemirror/state';
import { EditorView, keymap, placeholder } from '@codemirror/view';
import { basicSetup } from 'codemirror';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, errorText } from '../api/client';
import { dbs as dbApi } from '../api/dbs';
import type { SqlResult } from '../api/types.gen';
import { route, setQuery } from '../router';
import { parseColumnHint, prepareStatement, serverAddsLimit, SERVER_LIMIT, statementAt } from '../sql_text';
import { formatDateTime } from '../format';
import { Btn, MissingFeature, NoRight, Table, toast, useLoad } from '../ui';
import { can } from '../session';

// A row of a result or of the metadata tables: column name to text.
type Row = SqlResult['res'][number];

interface Outcome {
  sql: string;
  ms: number;
  result?: SqlResult;
  error?: string;
}

interface HistoryItem {
  sql: string;
  at: number;
  ok: boolean;
}

const AFFECTED = '影响条数';
const HISTORY_MAX = 100;
const GRID_MAX = 1000;
const AUTOSAVE_MS = 1500;

const historyKey = (db: number) => `quillon.sql.history.${db}`;

function readHistory(db: number): HistoryItem[] {
  try {
    const v = JSON.parse(localStorage.getItem(historyKey(db)) || '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function pushHistory(db: number, item: HistoryItem): HistoryItem[] {
  const next = [item, ...readHistory(db).filter((h) => h.sql !== item.sql)].slice(0, HISTORY_MAX);
  try {
    localStorage.setItem(historyKey(db), JSON.stringify(next));
  } catch {
    // storage full or off: the history is a convenience
  }
  return next;
}

// information_schema column labels come back in the server's case (ENGINE or engine).
function field(row: Row, name: string): string {
  if (name in row) return row[name];
  const k = Object.keys(row).find((x) => x.toLowerCase() === name.toLowerCase());
  return k ? row[k] : '';
}

function schemaOf(hints: Record<string, string[]> | null | undefined): SQLNamespace {
  const ns: Record<string, { label: string; type: string; detail: string; info?: string }[]> = {};
  for (const [table, cols] of Object.entries(hints ?? {})) {
    ns[table] = (cols ?? []).map((h) => {
      const c = parseColumnHint(h);
      return { label: c.name, type: 'property', detail: c.type, info: c.comment || undefined };
    });
  }
  return ns;
}

export function SqlPage() {
  const dbId = Number(route.value.query.get('db') || 0);
  const dbs = useLoad(() => dbApi.list({ pageNum: 1, pageSize: 500 }), []);
  if (dbs.missing) return <MissingFeature what="数据库管理" />;
  const list = dbs.data?.list ?? [];
  return (
    <div class="sql-page">
      <div class="toolbar">
        <label class="inline-form">
          数据库
          <select aria-label="数据库" value={dbId} onChange={(e) => setQuery('db', e.currentTarget.value)}>
            <option value={0}>请选择</option>
            {list.map((d) => (
              <option value={d.id} key={d.id}>
                {d.name}（{d.database}@{d.host}）
              </option>
            ))}
          </select>
        </label>
        {dbs.error && <span class="error-text">{dbs.error}</span>}
      </div>
      {dbId ? <SqlWorkspace dbId={dbId} key={dbId} /> : <p class="muted pad">请选择一个数据库。</p>}
    </div>
  );
}

function SqlWorkspace({ dbId }: { dbId: number }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lang = useMemo(() => new Compartment(), []);
  const runRef = useRef<() => void>(() => undefined);
  const saveRef = useRef<() => void>(() => undefined);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [running, setRunning] = useState(false);
  const [saveState, setSaveState] = useState('');
  const [history, setHistory] = useState<HistoryItem[]>(() => readHistory(dbId));
  const [showHistory, setShowHistory] = useState(false);
  const [table, setTable] = useState('');
  const [tableFilter, setTableFilter] = useState('');
  const lastSaved = useRef<string | null>(null);
  const saveTimer = useRef(0);

  const canMeta = can('db:meta');
  const canSaved = can('db:sql:saved');
  const canWrite = can('db:sql:write');
  const tables = useLoad(() => (canMeta ? dbApi.tables(dbId) : Promise.resolve([])), [dbId]);
  const hints = useLoad(() => (canMeta ? dbApi.hints(dbId) : Promise.resolve(null)), [dbId]);
  const columns = useLoad(
    () => (table && canMeta ? dbApi.columns(dbId, table) : Promise.resolve(null)),
    [dbId, table],
  );

  const save = async (text: string, quiet: boolean) => {
    if (!canSaved || !text.trim() || text === lastSaved.current) return;
    setSaveState('保存中…');
    try {
      await dbApi.saveSql(dbId, text);
      lastSaved.current = text;
      setSaveState('已保存');
      if (!quiet) toast('SQL 已保存');
    } catch (e) {
      setSaveState('保存失败');
      toast(errorText(e), 'error');
    }
  };

  // The editor is made once per database; completion follows the database's hints.
  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: '',
        extensions: [
          Prec.highest(
            keymap.of([
              { key: 'Mod-Enter', run: () => (runRef.current(), true) },
              { key: 'Mod-s', run: () => (saveRef.current(), true), preventDefault: true },
            ]),
          ),
          basicSetup,
          lang.of(sql({ dialect: MySQL })),
          placeholder('输入 SQL；Ctrl+Enter 执行选中部分或光标所在的语句'),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged || !canSaved) return;
            setSaveState('');
            clearTimeout(saveTimer.current);
            const text = u.state.doc.toString();
            saveTimer.current = window.setTimeout(() => save(text, true), AUTOSAVE_MS);
          }),
        ],
      }),
    });
    view.current = v;
    // The user's saved SQL for this database, if any.
    if (canSaved) {
      dbApi.savedSql(dbId).then(
        (saved) => {
          if (saved?.sql && v.state.doc.length === 0) {
            lastSaved.current = saved.sql;
            v.dispatch({ changes: { from: 0, insert: saved.sql } });
            setSaveState('已恢复上次保存的 SQL');
          }
        },
        (e) => setSaveState('读取保存的 SQL 失败：' + errorText(e)),
      );
    }
    return () => {
      clearTimeout(saveTimer.current);
      const text = v.state.doc.toString();
      void save(text, true);
      v.destroy();
    };
  }, [dbId]);

  useEffect(() => {
    view.current?.dispatch({ effects: lang.reconfigure(sql({ dialect: MySQL, schema: schemaOf(hints.data) })) });
  }, [hints.data]);

  const run = async () => {
    const v = view.current;
    if (!v || running) return;
    if (!can('db:sql:read')) return toast('没有权限（db:sql:read）', 'error');
    const sel = v.state.selection.main;
    const doc = v.state.doc.toString();
    const chosen = sel.empty ? statementAt(doc, sel.head)?.text ?? '' : doc.slice(sel.from, sel.to);
    const text = prepareStatement(chosen);
    if (!text) return toast('没有可执行的语句', 'error');
    setRunning(true);
    const started = performance.now();
    try {
      const result = await dbApi.execSql(dbId, text);
      setOutcome({ sql: text, ms: Math.round(performance.now() - started), result });
      setHistory(pushHistory(dbId, { sql: text, at: Date.now(), ok: true }));
    } catch (e) {
      // Without db:sql:write the server refuses what is not a read like a missing code.
      const readOnly = e instanceof ApiError && e.denied && !canWrite;
      const error = readOnly ? `${e.message}：这个账号只能执行查询语句（SELECT、SHOW、DESC、EXPLAIN、WITH）` : errorText(e);
      setOutcome({ sql: text, ms: Math.round(performance.now() - started), error });
      setHistory(pushHistory(dbId, { sql: text, at: Date.now(), ok: false }));
    } finally {
      setRunning(false);
    }
    void save(doc, true);
  };
  runRef.current = run;
  saveRef.current = () => view.current && save(view.current.state.doc.toString(), false);

  const insert = (text: string) => {
    const v = view.current;
    if (!v) return;
    const end = v.state.doc.length;
    const prefix = end > 0 && !v.state.doc.toString().endsWith('\n') ? '\n' : '';
    v.dispatch({ changes: { from: end, insert: prefix + text }, selection: { anchor: end + prefix.length + text.length } });
    v.focus();
  };

  const tableRows = (tables.data ?? []).filter((t) => field(t, 'tableName').toLowerCase().includes(tableFilter.toLowerCase()));

  return (
    <div class="sql-work">
      <aside class="sql-side panel" aria-label="表">
        {!canMeta && <NoRight perm="db:meta" what="表结构" />}
        <input hidden={!canMeta} placeholder="筛选表" aria-label="筛选表" value={tableFilter} onInput={(e) => setTableFilter(e.currentTarget.value)} />
        {tables.error && <div class="error-box">{tables.error}</div>}
        {tables.data === null && <p class="muted">读取表信息失败</p>}
        <ul class="table-list" data-testid="tables">
          {tableRows.map((t) => {
            const name = field(t, 'tableName');
            return (
              <li key={name} class={name === table ? 'entry-on' : ''}>
                <button class="entry-name" title={field(t, 'tableComment') || name} onClick={() => setTable(name === table ? '' : name)}>
                  {name}
                </button>
                <button class="btn btn-link btn-small" title="查询这个表" onClick={() => insert(`SELECT * FROM \`${name}\`;`)}>
                  查询
                </button>
              </li>
            );
          })}
        </ul>
        {tables.data && tables.data.length >= SERVER_LIMIT && <p class="muted">只列出前 {SERVER_LIMIT} 个表</p>}
        {table && (
          <div class="columns" data-testid="columns">
            <h4>{table} 的列</h4>
            {columns.error && <div class="error-box">{columns.error}</div>}
            {/* One column per item, its details on a line of their own that wraps: a narrow side
                panel cannot hold name, type, comment and extra side by side. */}
            <ul class="column-list">
              {(columns.data ?? []).map((c) => (
                <li>
                  <span class="mono column-name">{field(c, 'columnName')}</span>
                  {field(c, 'columnKey') === 'PRI' && <span class="tag">主键</span>}
                  <span class="column-about">
                    <span class="mono">{field(c, 'columnType')}</span>
                    {[field(c, 'extra'), field(c, 'columnComment')].filter(Boolean).map((t) => (
                      <span> · {t}</span>
                    ))}
                  </span>
                </li>
              ))}
            </ul>
          </div>
        )}
      </aside>
      <section class="sql-main">
        <div class="toolbar">
          <Btn kind="primary" perm="db:sql:read" onClick={run} disabled={running} title="Ctrl+Enter">
            {running ? '执行中…' : '执行'}
          </Btn>
          <Btn perm="db:sql:saved" onClick={() => saveRef.current()} title="Ctrl+S">
            保存
          </Btn>
          <button class="btn" onClick={() => setShowHistory(!showHistory)} aria-pressed={showHistory}>
            历史（{history.length}）
          </button>
          {!canWrite && (
            <span class="tag tag-readonly" data-testid="sql-readonly" title="这个账号没有 db:sql:write 权限">
              只读：仅可执行查询语句
            </span>
          )}
          <span class="muted">{saveState}</span>
          <span class="grow" />
          <span class="muted">选中文字只执行选中部分；否则执行光标所在的语句</span>
        </div>
        {showHistory && (
          <HistoryList
            items={history}
            onPick={(s) => {
              const v = view.current;
              if (v) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: s } });
              setShowHistory(false);
            }}
            onClear={() => {
              localStorage.removeItem(historyKey(dbId));
              setHistory([]);
            }}
          />
        )}
        <div class="editor" ref={host} />
        <Results outcome={outcome} />
      </section>
    </div>
  );
}

function HistoryList(props: { items: HistoryItem[]; onPick: (sql: string) => void; onClear: () => void }) {
  return (
    <div class="history panel" data-testid="history">
      {props.items.length === 0 ? (
        <p class="muted">还没有执行过的语句（历史只保存在这个浏览器里）。</p>
      ) : (
        <>
          <ul>
            {props.items.map((h) => (
              <li key={h.at}>
                <button class="entry-name mono" onClick={() => props.onPick(h.sql)} title="放入编辑器">
                  <span class={h.ok ? 'tag tag-ok' : 'tag tag-off'}>{h.ok ? '成功' : '失败'}</span> {h.sql}
                </button>
                <span class="muted history-time">{formatDateTime(h.at, true)}</span>
              </li>
            ))}
          </ul>
          <button class="btn btn-small" onClick={props.onClear}>
            清空历史
          </button>
        </>
      )}
    </div>
  );
}

function Results({ outcome }: { outcome: Outcome | null }) {
  if (!outcome) return <div class="results muted pad">结果显示在这里。</div>;
  if (outcome.error)
    return (
      <div class="results">
        <div class="error-box" role="alert" data-testid="sql-error">
          {outcome.error}
        </div>
      </div>
    );
  const r = outcome.result!;
  const names = r.colNames ?? [];
  const rows = r.res ?? [];
  if (names.length === 1 && names[0] === AFFECTED && rows.length === 1) {
    return (
      <div class="results">
        <p class="affected" data-testid="affected">
          影响行数：{rows[0][AFFECTED]}（{outcome.ms} ms）
        </p>
        {/^(show|desc|describe|explain|with)\b/i.test(outcome.sql) && (
          <p class="muted">服务器只把以 SELECT 开头的语句当作查询返回结果；这类语句请改用 information_schema 的 SELECT 查询。</p>
        )}
      </div>
    );
  }
  const limited = serverAddsLimit(outcome.sql);
  const shown = rows.slice(0, GRID_MAX);
  return (
    <div class="results">
      <p class="muted" data-testid="result-note">
        {rows.length} 行，{outcome.ms} ms
        {limited && (rows.length >= SERVER_LIMIT ? `。服务器自动加了 LIMIT ${SERVER_LIMIT}：只显示前 ${SERVER_LIMIT} 行，可能还有更多` : `（服务器自动加了 LIMIT ${SERVER_LIMIT}）`)}
        {rows.length > GRID_MAX && `；表格只显示前 ${GRID_MAX} 行`}
      </p>
      {names.length === 0 ? (
        <p class="muted">查询没有返回行。</p>
      ) : (
        <Table<Row>
          testid="sql-grid"
          rows={shown}
          columns={[
            { title: '#', render: (_row, i) => i + 1, class: 'rownum' },
            ...names.map((n) => ({ title: n, render: (row: Row) => row[n] ?? '', class: 'mono cell' })),
          ]}
        />
      )}
    </div>
  );
}
