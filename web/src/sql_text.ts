// Working with the SQL text of the editor: find the statement at the cursor (quotes and comments
// respected) and prepare it for the server, which decides "query or not" by the first word
// exactly ("SELECT" or "select") and appends " LIMIT 50" to queries that lack a limit.

export interface Statement {
  from: number;
  to: number;
  text: string;
}

// Splits at ";" outside quotes and comments. `to` is the index after the ";" (or the end).
export function splitStatements(src: string): Statement[] {
  const out: Statement[] = [];
  let start = 0;
  let i = 0;
  const n = src.length;
  while (i < n) {
    const c = src[i];
    if (c === "'" || c === '"' || c === '`') {
      i = skipQuoted(src, i, c);
    } else if (c === '#' || (c === '-' && src[i + 1] === '-' && (i + 2 >= n || /\s/.test(src[i + 2])))) {
      while (i < n && src[i] !== '\n') i++;
    } else if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === ';') {
      out.push({ from: start, to: i + 1, text: src.slice(start, i + 1) });
      start = i + 1;
      i++;
    } else {
      i++;
    }
  }
  if (start < n) out.push({ from: start, to: n, text: src.slice(start) });
  return out;
}

function skipQuoted(src: string, i: number, q: string): number {
  let j = i + 1;
  while (j < src.length) {
    const c = src[j];
    // Backslash escapes inside strings (MySQL's default); a doubled quote is two toggles.
    if (c === '\\' && q !== '`') j += 2;
    else if (c === q) return j + 1;
    else j++;
  }
  return j;
}

// The statement the cursor is in; in the blank after the last ";" it is the one before.
export function statementAt(src: string, pos: number): Statement | null {
  const all = splitStatements(src).filter((s) => stripComments(s.text).trim() !== '' && stripComments(s.text).trim() !== ';');
  if (all.length === 0) return null;
  for (const s of all) if (pos >= s.from && pos <= s.to) return s;
  const before = all.filter((s) => s.to <= pos);
  return before.length > 0 ? before[before.length - 1] : all[0];
}

// Comments out of the way (a trailing "-- note" would swallow the server's appended LIMIT and a
// leading one would hide the first word); optimiser hints and /*! */ sections stay.
export function stripComments(src: string): string {
  let out = '';
  let i = 0;
  const n = src.length;
  while (i < n) {
    const c = src[i];
    if (c === "'" || c === '"' || c === '`') {
      const j = skipQuoted(src, i, c);
      out += src.slice(i, j);
      i = j;
    } else if (c === '#' || (c === '-' && src[i + 1] === '-' && (i + 2 >= n || /\s/.test(src[i + 2])))) {
      while (i < n && src[i] !== '\n') i++;
      out += ' ';
    } else if (c === '/' && src[i + 1] === '*' && src[i + 2] !== '!' && src[i + 2] !== '+') {
      const end = src.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
      out += ' ';
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// The text to send: comments dropped, blank ends and trailing ";" removed (the server would put
// its LIMIT after the ";"), and a first word "Select" in any case written as "select" so that it
// runs as the query it is.
export function prepareStatement(stmt: string): string {
  let s = stripComments(stmt).trim();
  while (s.endsWith(';')) s = s.slice(0, -1).trimEnd();
  if (/^select\b/i.test(s) && !isQuery(s)) s = 'select' + s.slice(6);
  return s;
}

export function isQuery(s: string): boolean {
  return s.startsWith('SELECT') || s.startsWith('select');
}

// Whether the server appends its own " LIMIT 50" (its test is a plain substring test).
export function serverAddsLimit(s: string): boolean {
  return isQuery(s) && !s.includes('limit') && !s.includes('LIMIT');
}

export const SERVER_LIMIT = 50;

// "id  [bigint(20)][主键]" → name, type and comment of a column hint.
export function parseColumnHint(hint: string): { name: string; type: string; comment: string } {
  const sep = hint.indexOf('  [');
  if (sep < 0) return { name: hint, type: '', comment: '' };
  const name = hint.slice(0, sep);
  const rest = hint.slice(sep + 2);
  const m = /^\[([^\]]*)\](?:\[(.*)\])?$/s.exec(rest);
  return m ? { name, type: m[1], comment: m[2] ?? '' } : { name, type: rest, comment: '' };
}
