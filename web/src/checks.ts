// Form checks the console makes before it sends anything, in words an operator reads ("请输入名称"),
// and the server's messages made readable: its validator still answers "Key: 'MachineForm.Name'
// Error:Field validation for 'Name' failed on the 'required' tag" to other callers, so that text
// is turned into words here, field by field. No DOM here, so the unit tests load it as is.
import { formatBytes } from './format';

// Field name (JSON key) -> message; a field without a problem is absent.
export type Errors = Record<string, string>;

// Drops the empty messages of a list of checks: `problems({ name: need(f.name, '名称'), ... })`.
export function problems(checks: Record<string, string>): Errors {
  const out: Errors = {};
  for (const [k, v] of Object.entries(checks)) if (v) out[k] = v;
  return out;
}

export function hasErrors(e: Errors): boolean {
  return Object.keys(e).length > 0;
}

export function need(value: string, what: string): string {
  return value.trim() ? '' : `请输入${what}`;
}

// For a choice whose 0 means "none chosen" (project, environment).
export function pick(id: number, what: string): string {
  return id ? '' : `请选择${what}`;
}

// Counts characters as the server does (code points, not UTF-16 units).
export function length(value: string, min: number, max: number, what: string): string {
  const n = [...value.trim()].length;
  if (n === 0) return `请输入${what}`;
  return n < min || n > max ? `${what}应为 ${min} 到 ${max} 个字符（现在 ${n} 个）` : '';
}

export function port(value: number, what = '端口'): string {
  return Number.isInteger(value) && value >= 1 && value <= 65535 ? '' : `${what}应为 1 到 65535 之间的整数`;
}

export function wholeNumber(value: number, what: string, max = Number.MAX_SAFE_INTEGER): string {
  return Number.isInteger(value) && value >= 0 && value <= max ? '' : `${what}应为 0 到 ${max} 之间的整数`;
}

// The password of a machine or database form. An edit may leave it empty to keep the stored one,
// but not once the address changed: the stored password only ever goes where it was given for.
export function password(value: string, editing: boolean, moved: boolean): string {
  if (value) return '';
  if (!editing) return '请输入密码';
  return moved ? '地址已修改，请重新输入密码' : '';
}

// "host:port" of a Redis server.
export function hostPort(value: string, what = '地址'): string {
  const v = value.trim();
  if (!v) return `请输入${what}`;
  const m = /^(.+):(\d+)$/.exec(v);
  if (!m || /\s/.test(m[1])) return `${what}应写成 主机:端口，例如 127.0.0.1:6379`;
  return port(Number(m[2]), `${what}中的端口`);
}

// ---------------------------------------------------------------- the server's words

// Field names of the server's forms, in lower case, and what the console calls them.
const FIELD_WORDS: Record<string, string> = {
  username: '用户名',
  password: '密码',
  oldpassword: '当前密码',
  newpassword: '新密码',
  captcha: '验证码',
  cid: '验证码',
  name: '名称',
  code: '编码',
  remark: '备注',
  type: '类型',
  status: '状态',
  ip: '地址',
  host: '地址',
  port: '端口',
  database: '库名',
  db: '库号',
  projectid: '项目',
  envid: '环境',
  machineid: '机器',
  accountid: '账号',
  roleids: '角色',
  resourceids: '资源',
  path: '路径',
  content: '内容',
  script: '脚本内容',
  description: '说明',
  sql: 'SQL',
  key: '键',
  value: '值',
};
// Fields filled by choosing, not typing.
const CHOSEN = new Set(['projectid', 'envid', 'machineid', 'accountid', 'type', 'status', 'roleids', 'resourceids']);

const RULE_LINE = /^Key: '(?:[\w]+\.)*(\w+)' Error:Field validation for '\w+' failed on the '(\w+)' tag$/;

function ruleWords(field: string, rule: string): string | null {
  const what = FIELD_WORDS[field.toLowerCase()];
  if (!what) return null;
  switch (rule) {
    case 'required':
      return (CHOSEN.has(field.toLowerCase()) ? '请选择' : '请输入') + what;
    case 'min':
      return `${what}太短`;
    case 'max':
      return `${what}太长`;
    case 'oneof':
      return `${what}的取值无效`;
    default:
      return null;
  }
}

export interface Readable {
  // The whole message in words, one line per field.
  text: string;
  // The fields the message named, by their JSON key (lower camel case: "projectId").
  fields: Errors;
}

// The server's message as the console shows it: validator lines in words where the field and
// rule are known (else the line as it came), sizes in the console's units; other text as is.
export function readableMessage(msg: string): Readable {
  if (!msg.startsWith("Key: '")) return { text: readableSizes(msg), fields: {} };
  const fields: Errors = {};
  const lines = msg.split('\n').map((line) => {
    const m = RULE_LINE.exec(line.trim());
    const words = m && ruleWords(m[1], m[2]);
    if (!m || !words) return line;
    fields[m[1][0].toLowerCase() + m[1].slice(1)] = words;
    return words;
  });
  return { text: lines.join('\n'), fields };
}

const MiB = 1024 * 1024;

function readableSizes(msg: string): string {
  return msg
    .replace(/^文件超过1m/, `文件超过 ${formatBytes(MiB)}`)
    .replace(/超过 (\d+) 字节上限/g, (all, n: string) => (Number(n) >= 1024 ? `超过 ${formatBytes(Number(n))} 上限` : all));
}
