// What the console writes for dates, sizes and form problems, and how it puts the server's
// validator text into words: the same everywhere, so one table of cases each.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';

let f;
let checks;
let dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quillon-format-'));
  const load = async (name) => {
    const out = await esbuild.build({ entryPoints: [new URL(`../src/${name}.ts`, import.meta.url).pathname], bundle: true, format: 'esm', write: false });
    const file = join(dir, `${name}.mjs`);
    writeFileSync(file, out.outputFiles[0].text);
    return import(pathToFileURL(file).href);
  };
  f = await load('format');
  checks = await load('checks');
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe('formatDateTime', () => {
  const local = new Date(2027, 0, 2, 0, 41, 38);
  const cases = [
    ['a server text with seconds', '2027-01-02 00:41:38', false, '2027-01-02 00:41'],
    ['the same with seconds kept', '2027-01-02 00:41:38', true, '2027-01-02 00:41:38'],
    ['an ISO text keeps its own clock time', '2027-01-02T00:41:38.123+08:00', false, '2027-01-02 00:41'],
    ['a text without seconds, seconds asked for', '2027-01-02 00:41', true, '2027-01-02 00:41:00'],
    ['a moment of the browser', local.getTime(), true, '2027-01-02 00:41:38'],
    ['a Date', local, false, '2027-01-02 00:41'],
    ['nothing', null, false, ''],
    ['text it cannot read stays', 'yesterday', false, 'yesterday'],
  ];
  for (const [name, value, seconds, want] of cases) it(name, () => assert.equal(f.formatDateTime(value, seconds), want));
});

describe('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KiB'],
    [30000, '29.3 KiB'],
    [1048576, '1 MiB'],
    [1258291, '1.2 MiB'],
    [1048575, '1 MiB'],
    [1024 ** 3 * 23.53, '23.5 GiB'],
  ];
  for (const [n, want] of cases) it(`${n} -> ${want}`, () => assert.equal(f.formatBytes(n), want));
});

describe('form checks', () => {
  const cases = [
    ['empty text', () => checks.need('  ', '名称'), '请输入名称'],
    ['some text', () => checks.need('a', '名称'), ''],
    ['nothing chosen', () => checks.pick(0, '项目'), '请选择项目'],
    ['too short', () => checks.length('abc', 4, 16, '用户名'), '用户名应为 4 到 16 个字符（现在 3 个）'],
    ['characters, not UTF-16 units', () => checks.length('😀😀😀😀', 4, 16, '用户名'), ''],
    ['too long', () => checks.length('a'.repeat(17), 4, 16, '用户名'), '用户名应为 4 到 16 个字符（现在 17 个）'],
    ['port 0', () => checks.port(0), '端口应为 1 到 65535 之间的整数'],
    ['port 65536', () => checks.port(65536), '端口应为 1 到 65535 之间的整数'],
    ['port 1.5', () => checks.port(1.5), '端口应为 1 到 65535 之间的整数'],
    ['port 22', () => checks.port(22), ''],
    ['Redis address without port', () => checks.hostPort('127.0.0.1'), '地址应写成 主机:端口，例如 127.0.0.1:6379'],
    ['Redis address with a bad port', () => checks.hostPort('h:70000'), '地址中的端口应为 1 到 65535 之间的整数'],
    ['Redis address', () => checks.hostPort(' 127.0.0.1:6379 '), ''],
    ['new record without password', () => checks.password('', false, false), '请输入密码'],
    ['edit keeps the password', () => checks.password('', true, false), ''],
    ['edit to another address', () => checks.password('', true, true), '地址已修改，请重新输入密码'],
    ['negative number', () => checks.wholeNumber(-1, '库号'), `库号应为 0 到 ${Number.MAX_SAFE_INTEGER} 之间的整数`],
  ];
  for (const [name, run, want] of cases) it(name, () => assert.equal(run(), want));

  it('problems keeps only the fields that have one', () => {
    assert.deepEqual(checks.problems({ name: '请输入名称', port: '' }), { name: '请输入名称' });
  });
});

describe('readableMessage', () => {
  const line = (form, field, tag) => `Key: '${form}.${field}' Error:Field validation for '${field}' failed on the '${tag}' tag`;
  const cases = [
    ['a required text', line('MachineForm', 'Name', 'required'), '请输入名称', { name: '请输入名称' }],
    ['a required choice', line('DbForm', 'ProjectId', 'required'), '请选择项目', { projectId: '请选择项目' }],
    ['a length rule', line('AccountCreateForm', 'Username', 'min'), '用户名太短', { username: '用户名太短' }],
    ['oneof', line('ResourceForm', 'Type', 'oneof'), '类型的取值无效', { type: '类型的取值无效' }],
    [
      'one line per field',
      [line('MachineForm', 'Ip', 'required'), line('MachineForm', 'Password', 'required')].join('\n'),
      '请输入地址\n请输入密码',
      { ip: '请输入地址', password: '请输入密码' },
    ],
    [
      'a field or rule it does not know stays as it came',
      [line('XForm', 'Frobnicate', 'required'), line('MachineForm', 'Port', 'gte')].join('\n'),
      [line('XForm', 'Frobnicate', 'required'), line('MachineForm', 'Port', 'gte')].join('\n'),
      {},
    ],
    ['another message is kept', '该机器无法连接: timeout', '该机器无法连接: timeout', {}],
    ['a size in the console units', '文件超过1m，请使用下载查看', '文件超过 1 MiB，请使用下载查看', {}],
    ['a byte limit', '命令输出超过 1048576 字节上限', '命令输出超过 1 MiB 上限', {}],
    ['a small byte count stays', '路径过长（超过 4096 字节）', '路径过长（超过 4096 字节）', {}],
  ];
  for (const [name, msg, text, fields] of cases) {
    it(name, () => assert.deepEqual(checks.readableMessage(msg), { text, fields }));
  }
});
