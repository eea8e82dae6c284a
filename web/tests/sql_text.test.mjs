// The statement picking of the SQL editor: what it sends decides what the server runs.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';

let m;
let dir;
before(async () => {
  const out = await esbuild.build({ entryPoints: [new URL('../src/sql_text.ts', import.meta.url).pathname], format: 'esm', write: false });
  dir = mkdtempSync(join(tmpdir(), 'quillon-sql-text-'));
  const file = join(dir, 'sql_text.mjs');
  writeFileSync(file, out.outputFiles[0].text);
  m = await import(pathToFileURL(file).href);
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe('statementAt', () => {
  const doc = "select 1;\nselect ';' as x; -- a ; in a comment\n\nupdate t set a = 'it''s;' where id = 2;\n  ";
  // What is sent for a cursor position: the statement around it, made ready for the server.
  const cases = [
    ['cursor in the first statement', 3, 'select 1'],
    ['cursor right after its semicolon', 9, 'select 1'],
    ['semicolons in quotes and comments do not split', doc.indexOf('as x'), "select ';' as x"],
    ['doubled quotes stay inside the string', doc.indexOf('where'), "update t set a = 'it''s;' where id = 2"],
    ['the blank after the last statement picks the last one', doc.length, "update t set a = 'it''s;' where id = 2"],
  ];
  for (const [name, pos, want] of cases) {
    it(name, () => assert.equal(m.prepareStatement(m.statementAt(doc, pos).text), want));
  }
  it('a comment-only text holds no statement', () => {
    assert.equal(m.statementAt('-- nothing here\n/* nor here */', 3), null);
  });
  it('backslash escapes keep the quote open', () => {
    assert.equal(m.splitStatements("select 'a\\';b'; select 2").length, 2);
  });
});

describe('prepareStatement', () => {
  const cases = [
    ['trailing semicolons go (the server would put its LIMIT after them)', 'select * from t ;;', 'select * from t'],
    ['a trailing line comment goes (it would swallow the LIMIT)', 'select * from t -- all rows', 'select * from t'],
    ['a leading comment goes (the first word decides)', '/* report */\n  SELECT 1', 'SELECT 1'],
    ['a first word in mixed case runs as the query it is', 'Select * from t', 'select * from t'],
    ['hints and executable comments stay', 'select /*+ MAX_EXECUTION_TIME(1000) */ 1 /*! , 2 */', 'select /*+ MAX_EXECUTION_TIME(1000) */ 1 /*! , 2 */'],
    ['a dash pair without a blank is an operator', 'select 1--1', 'select 1--1'],
    ['comment marks inside strings stay', "select '-- x', \"# y\"", "select '-- x', \"# y\""],
    ['other statements are left alone', 'update t set a = 1;', 'update t set a = 1'],
  ];
  for (const [name, input, want] of cases) it(name, () => assert.equal(m.prepareStatement(input), want));
});

describe('serverAddsLimit', () => {
  const cases = [
    ['select * from t', true],
    ['SELECT * FROM t limit 5', false],
    ['select limit_value from t', false],
    ['select * from t Limit 5', true],
    ['update t set a = 1', false],
  ];
  for (const [sql, want] of cases) it(sql, () => assert.equal(m.serverAddsLimit(sql), want));
});

describe('parseColumnHint', () => {
  const cases = [
    ['id  [bigint(20)][主键]', { name: 'id', type: 'bigint(20)', comment: '主键' }],
    ['name  [varchar(32)]', { name: 'name', type: 'varchar(32)', comment: '' }],
    ['odd', { name: 'odd', type: '', comment: '' }],
  ];
  for (const [hint, want] of cases) it(hint, () => assert.deepEqual(m.parseColumnHint(hint), want));
});
