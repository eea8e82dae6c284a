// Runs the real console for the browser tests: a private schema on the test MariaDB (loaded with
// db/schema.sql and db/seed.sql), an administrator made by `quillon --create-admin` (its first
// password replaced at once when the server asks for that), the server
// binary serving web/dist with the captcha turned off, and Debian's Chromium driven by
// playwright-core. Everything started here is stopped and dropped again by stop().
import { execFile, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);
export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BINARY = process.env.QUILLON_BINARY || join(process.env.QUILLON_BUILD_DIR || join(ROOT, 'build'), 'quillon');
const CHROMIUM = process.env.QUILLON_CHROMIUM || '/usr/bin/chromium';
const DIST = join(ROOT, 'web', 'dist');

export function mysqlEnv() {
  const e = process.env;
  if (!e.QUILLON_MYSQL_PORT) return null;
  return {
    host: e.QUILLON_MYSQL_HOST || '127.0.0.1',
    port: Number(e.QUILLON_MYSQL_PORT),
    user: e.QUILLON_MYSQL_USER || 'quillon',
    password: e.QUILLON_TEST_MYSQL_PASSWORD || '',
  };
}

// Why the browser suite cannot run here, or '' when it can.
export function missingPrerequisite() {
  if (!mysqlEnv()) return 'the test MariaDB is not configured (eval "$(scripts/services.sh env)")';
  if (!existsSync(BINARY)) return `${BINARY} is not built (scripts/build.sh)`;
  if (!existsSync(join(DIST, 'index.html'))) return 'web/dist is not built (cd web && npm run build)';
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing (scripts/install-deps.sh installs Debian's chromium)`;
  return '';
}

// Runs SQL through the mariadb client; the password travels in the environment, not argv. The
// character set is named: left to the locale, a clean environment (LANG unset) makes it latin1,
// and the Chinese in the statements would be stored double-encoded.
export async function sql(statements, database = '') {
  const m = mysqlEnv();
  const args = ['--protocol=TCP', '-h', m.host, '-P', String(m.port), '-u', m.user, '--default-character-set=utf8mb4', '--batch', '--skip-column-names'];
  if (database) args.push(database);
  return new Promise((resolvePromise, reject) => {
    const child = spawn('mariadb', args, { env: { ...process.env, MYSQL_PWD: m.password }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolvePromise(out) : reject(new Error(`mariadb: ${err.trim()}`))));
    child.stdin.end(statements);
  });
}

function freePort() {
  return new Promise((resolvePromise, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolvePromise(port));
    });
  });
}

async function waitFor(what, check, ms) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export class Console {
  // start() makes everything; the fields are set there.
  static async start() {
    const c = new Console();
    await c.#start();
    return c;
  }

  async #start() {
    this.dir = mkdtempSync(join(tmpdir(), 'quillon-web-'));
    this.shots = process.env.QUILLON_WEB_SHOTS || mkdtempSync(join(tmpdir(), 'quillon-web-shots-'));
    mkdirSync(this.shots, { recursive: true });
    this.schema = `quillon_t_web_${process.pid}_${randomBytes(3).toString('hex')}`;
    await sql(`CREATE DATABASE \`${this.schema}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci`);
    const load = [readFileSync(join(ROOT, 'db', 'schema.sql'), 'utf8'), readFileSync(join(ROOT, 'db', 'seed.sql'), 'utf8')];
    await sql(load.join('\n'), this.schema);

    this.port = await freePort();
    const m = mysqlEnv();
    // The server's own sample with this console's settings; they go on standard input, as they
    // hold the keys and the database password.
    const settings = [
      `server.port=${this.port}`,
      'server.static[0].relative-path=/assets',
      `server.static[0].root=${join(DIST, 'assets')}`,
      'server.static-file[0].relative-path=/',
      `server.static-file[0].filepath=${join(DIST, 'index.html')}`,
      `jwt.key=${randomBytes(24).toString('base64')}`,
      'jwt.expire-time=60',
      `mysql.host=${m.host}:${m.port}`,
      'mysql.config=charset=utf8mb4&parseTime=true&loc=Local',
      `mysql.db-name=${this.schema}`,
      `mysql.username=${m.user}`,
      `mysql.password=${m.password}`,
      'mysql.max-idle-conns=4',
      'mysql.max-open-conns=8',
      'log.level=info',
      `log.file.path=${this.dir}`,
      'log.file.name=quillon.log',
      'captcha.enable=false',
      `crypto.key=${randomBytes(32).toString('base64')}`,
      `ssh.known-hosts=${join(this.dir, 'known_hosts')}`,
      'ssh.host-key-policy=accept-new',
    ];
    const yaml = execFileSync(BINARY, ['--print-config', '--settings', '-'], { input: settings.join('\n') + '\n' });
    writeFileSync(join(this.dir, 'config.yml'), yaml, { mode: 0o600 });

    const made = await run(BINARY, ['-e', 'config.yml', '--create-admin', 'webadmin'], { cwd: this.dir });
    const found = /admin account: (.+)\npassword: (\S+)\n/.exec(made.stdout);
    if (!found) throw new Error(`--create-admin printed no password: ${made.stdout} ${made.stderr}`);
    this.admin = { username: found[1], password: found[2] };

    const out = openSync(join(this.dir, 'server.out'), 'a');
    this.server = spawn(BINARY, ['-e', 'config.yml'], { cwd: this.dir, stdio: ['ignore', out, out] });
    this.exited = new Promise((r) => this.server.once('exit', r));
    this.url = `http://127.0.0.1:${this.port}`;
    await waitFor('the server to answer', async () => {
      if (this.server.exitCode !== null) throw new Error(`quillon exited: ${this.log()}`);
      return (await fetch(this.url + '/api/nothing')).status === 404;
    }, 30_000);

    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // The sandbox needs an unprivileged user; as root Chromium refuses to start with it.
      chromiumSandbox: process.getuid?.() !== 0,
    });
    let first = await this.signIn(this.admin.username, this.admin.password);
    if (first.mustChangePassword === true) {
      const next = this.admin.password + '-Web1';
      await this.data('POST', '/sys/accounts/change-password', { token: first.token, body: { oldPassword: this.admin.password, newPassword: next } });
      this.admin.password = next;
      first = await this.signIn(this.admin.username, next);
    }
    this.token = first.token;
  }

  log() {
    const read = (f) => (existsSync(f) ? readFileSync(f, 'utf8').slice(-3000) : '');
    return read(join(this.dir, 'server.out')) + read(join(this.dir, 'quillon.log'));
  }

  // The API without the browser: for arranging data and checking what the pages did.
  async call(method, path, { token = this.token, body, query } = {}) {
    let url = this.url + '/api' + path;
    if (query) url += '?' + new URLSearchParams(query);
    const res = await fetch(url, {
      method,
      headers: { ...(token ? { Authorization: token } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, json, text };
  }

  async data(method, path, opts) {
    const r = await this.call(method, path, opts);
    if (r.json?.code !== 200) throw new Error(`${method} ${path}: ${r.status} ${r.text}`);
    return r.json.data;
  }

  async signIn(username, password) {
    return this.data('POST', '/sys/accounts/login', { token: '', body: { username, password } });
  }

  // True when the server has the route (a 404 means the feature is not in this build).
  async hasRoute(path) {
    return (await this.call('GET', path)).status !== 404;
  }

  async newPage() {
    const context = await this.browser.newContext({ viewport: { width: 1360, height: 860 }, acceptDownloads: true, locale: 'zh-CN' });
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    return page;
  }

  async signInPage(page, username, password) {
    await page.goto(this.url + '/');
    await page.fill('input[name=username]', username);
    await page.fill('input[name=password]', password);
    await page.click('button[type=submit]');
    await page.waitForSelector('[data-testid=current-user]');
  }

  // Signs in an account that may still have its first password: when the console asks for a new
  // one, sets `${username}-new-secret`. Answers the password the account has afterwards.
  async firstSignIn(page, username, password) {
    await page.goto(this.url + '/');
    await page.fill('input[name=username]', username);
    await page.fill('input[name=password]', password);
    await page.click('button[type=submit]');
    const form = page.locator('form[aria-label=设置新密码]');
    await page.locator('[data-testid=current-user], form[aria-label=设置新密码]').first().waitFor();
    if (!(await form.isVisible())) return password;
    const next = `${username}-new-secret`;
    await form.locator('input[name=newPassword]').fill(next);
    await form.locator('input[name=again]').fill(next);
    await form.getByRole('button', { name: '保存' }).click();
    await page.waitForSelector('[data-testid=current-user]');
    return next;
  }

  // The ids of the resources with these codes (the tree the API answers carries no codes).
  async resourceIds(codes) {
    const rows = await sql('SELECT code, id FROM t_sys_resource', this.schema);
    const ids = new Map(rows.trim().split('\n').map((line) => line.split('\t')));
    return codes.map((code) => {
      if (!ids.has(code)) throw new Error(`no resource ${code}`);
      return Number(ids.get(code));
    });
  }

  async shot(page, name) {
    const file = join(this.shots, name + '.png');
    await page.screenshot({ path: file, fullPage: false });
    return file;
  }

  async stop() {
    await this.browser?.close().catch(() => undefined);
    if (this.server && this.server.exitCode === null) {
      this.server.kill('SIGTERM');
      const killed = setTimeout(() => this.server.kill('SIGKILL'), 10_000);
      await this.exited;
      clearTimeout(killed);
    }
    if (this.schema) await sql(`DROP DATABASE IF EXISTS \`${this.schema}\``).catch(() => undefined);
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}
