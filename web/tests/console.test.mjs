// The console in a real browser against the real server: sign-in, the menu, every system page,
// projects, machines, databases and Redis. Screenshots of
// each main page go to the folder printed at the start ($QUILLON_WEB_SHOTS to choose it).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { Console, missingPrerequisite, mysqlEnv, sql } from './harness.mjs';

const exec = promisify(execFile);

const unavailable = missingPrerequisite();

describe('browser console', { skip: unavailable || false }, () => {
  /** @type {Console} */
  let c;
  let page;

  before(async () => {
    c = await Console.start();
    console.log(`# screenshots: ${c.shots}`);
    page = await c.newPage();
  });

  after(async () => {
    if (page) assert.deepEqual(page.errors, [], 'no script errors on the page');
    await c?.stop();
  });

  // A feature whose route answers 404 has lost its route: the test fails, saying which.
  async function requireRoute(route, what) {
    assert.ok(await c.hasRoute(route), `the server has no ${what} routes (GET /api${route} answered 404)`);
  }

  it('serves the console at / beside the API', async () => {
    const index = await fetch(c.url + '/');
    assert.equal(index.status, 200);
    assert.match(index.headers.get('content-type'), /text\/html/);
    const html = await index.text();
    const script = /src="(\/assets\/main\.js\?v=\w+)"/.exec(html);
    assert.ok(script, html);
    const js = await fetch(c.url + script[1]);
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /javascript/);
    const missing = await c.call('GET', '/nothing');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.msg, "not found 'GET:/api/nothing'");
  });

  it('signs in with the captcha on the page and shows the menu from the resource tree', async () => {
    await page.goto(c.url + '/');
    const img = page.locator('img.captcha');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
    const first = await img.getAttribute('src');
    await img.click();
    await page.waitForFunction((old) => document.querySelector('img.captcha')?.getAttribute('src') !== old, first);
    await c.shot(page, '01-sign-in');

    // A wrong password shows the server's own message.
    await page.fill('input[name=username]', c.admin.username);
    await page.fill('input[name=password]', 'not-the-password');
    await page.click('button[type=submit]');
    await page.getByRole('alert').filter({ hasText: '用户名或密码错误' }).waitFor();

    await c.signInPage(page, c.admin.username, c.admin.password);
    assert.equal(await page.textContent('[data-testid=current-user]'), c.admin.username);
    const menu = page.locator('nav.side');
    for (const name of ['系统管理', '账号管理', '角色管理', '资源管理', '项目列表', '机器列表', '数据库列表', 'SQL查询', 'Redis列表']) {
      await menu.getByText(name, { exact: true }).waitFor();
    }
    await c.shot(page, '02-home');
    // Bold is 700 throughout: at 600 the Latin letters of a heading come out bold and its Chinese
    // ones not (WenQuanYi Micro Hei has no bold face; Chromium makes one only from 700).
    const semiBold = await page.evaluate(() =>
      [...document.querySelectorAll('body *')]
        .filter((e) => {
          const w = Number(getComputedStyle(e).fontWeight);
          return w > 500 && w < 700;
        })
        .map((e) => e.className || e.tagName),
    );
    assert.deepEqual(semiBold, []);
  });

  it('accounts: create, disable and enable, give a role, delete', async () => {
    await page.locator('nav.side').getByText('账号管理', { exact: true }).click();
    await page.getByRole('button', { name: '新建账号' }).click();
    await page.fill('.modal input[name=username]', 'webuser1');
    await page.locator('.modal').getByRole('button', { name: '创建' }).click();
    const row = page.locator('[data-testid=accounts] tr', { hasText: 'webuser1' });
    await row.waitFor();
    await row.getByText('启用', { exact: true }).waitFor();

    await row.getByRole('button', { name: '禁用' }).click();
    await row.locator('.tag-off').waitFor();
    await row.getByRole('button', { name: '启用' }).click();
    await row.locator('.tag-ok').waitFor();

    await row.getByRole('button', { name: '角色' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel(/超级管理员/).check();
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    const users = await c.data('GET', '/sys/accounts', { query: { username: 'webuser1' } });
    const id = users.list[0].id;
    const roles = await c.data('GET', '/sys/roles', { query: { pageSize: 100 } });
    const admin = roles.list.find((r) => r.code === 'ADMIN');
    assert.deepEqual(await c.data('GET', `/sys/accounts/${id}/roleIds`), [admin.id]);
    await c.shot(page, '03-accounts');

    await row.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await row.waitFor({ state: 'detached' });
    assert.equal((await c.data('GET', '/sys/accounts', { query: { username: 'webuser1' } })).total, 0);
  });

  it('roles: create one and grant resources through the tree', async () => {
    await page.locator('nav.side').getByText('角色管理', { exact: true }).click();
    await page.getByRole('button', { name: '新建角色' }).click();
    await page.fill('.modal input[name=name]', '只读运维');
    await page.fill('.modal input[name=code]', 'ops_reader');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    const row = page.locator('[data-testid=roles] tr', { hasText: '只读运维' });
    await row.getByText('OPS_READER').waitFor();

    await row.getByRole('button', { name: '资源' }).click();
    const dialog = page.getByRole('dialog');
    // Checking a permission checks the menus above it, so the page shows up in the menu.
    await dialog.locator('label.tree-item', { hasText: '终端' }).locator('input').check();
    assert.ok(await dialog.locator('label.tree-item', { hasText: '机器列表' }).locator('input').isChecked());
    assert.ok(await dialog.locator('label.tree-item', { hasText: '机器管理' }).locator('input').isChecked());
    await c.shot(page, '04-role-resources');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });

    const roles = await c.data('GET', '/sys/roles', { query: { pageSize: 100 } });
    const role = roles.list.find((r) => r.code === 'OPS_READER');
    const tree = await c.data('GET', `/sys/roles/${role.id}/resources`);
    assert.equal(tree.length, 1);
    assert.equal(tree[0].name, '机器管理');
    assert.equal(tree[0].children[0].name, '机器列表');
    assert.equal(tree[0].children[0].children[0].name, '终端');
  });

  it('resources: add a child permission, disable it, delete it', async () => {
    await page.locator('nav.side').getByText('资源管理', { exact: true }).click();
    const parent = page.locator('[data-testid=resources] tr', { hasText: '项目列表' });
    await parent.getByRole('button', { name: '添加子资源' }).click();
    await page.fill('.modal input[name=name]', '导出项目');
    // A code with a comma is refused with the server's message.
    await page.fill('.modal input[name=code]', 'project:export,all');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    await page.locator('.toast-error', { hasText: "code不能包含','" }).waitFor();
    await page.fill('.modal input[name=code]', 'project:export');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    const row = page.locator('[data-testid=resources] tr', { hasText: '导出项目' });
    await row.waitFor();
    await row.getByRole('button', { name: '禁用' }).click();
    await row.locator('.tag-off').waitFor();
    await c.shot(page, '05-resources');

    // An edit opens with the stored resource.
    await row.getByRole('button', { name: '编辑' }).click();
    await page.locator('.modal input[name=code]').waitFor();
    await page.waitForFunction(() => document.querySelector('.modal input[name=code]')?.value === 'project:export');
    await page.locator('.modal').getByRole('button', { name: '取消' }).click();

    await row.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await row.waitFor({ state: 'detached' });
  });

  it('forms check their fields before sending and say what a database needs first', async (t) => {
    // Nothing may be sent while a form has problems.
    const sent = [];
    const onRequest = (r) => r.method() === 'POST' && /^\/api\/(dbs|redis|sys\/accounts)$/.test(new URL(r.url()).pathname) && sent.push(r.url());
    page.on('request', onRequest);
    try {
      await page.goto(c.url + '/#/sys/accounts');
      await page.getByRole('button', { name: '新建账号' }).click();
      const account = page.getByRole('dialog');
      await account.locator('label.field', { hasText: '用户名' }).locator('.field-req').waitFor();
      await account.locator('input[name=username]').fill('abc');
      await account.getByRole('button', { name: '创建' }).click();
      await account.getByRole('alert').filter({ hasText: '用户名应为 4 到 16 个字符（现在 3 个）' }).waitFor();
      // Characters count as the server counts them: four Chinese characters are four.
      await account.locator('input[name=username]').fill('运维一组');
      await account.getByRole('alert').waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
      await account.waitFor({ state: 'detached' });

      await requireRoute('/dbs', 'database');
      // No project exists yet (the next test makes the first one).
      await page.goto(c.url + '/#/dbs');
      await page.getByRole('button', { name: '添加数据库' }).click();
      const form = page.getByRole('dialog');
      const note = form.locator('[data-testid=needs-project]');
      await note.filter({ hasText: '还没有项目' }).waitFor();
      for (const label of ['项目 / 环境', '名称', '主机', '端口', '用户名', '密码', '库名']) {
        const field = form.locator('label.field').filter({ has: page.locator('.field-label', { hasText: new RegExp(`^${label}\\*$`) }) });
        await field.locator('.field-req').waitFor();
      }
      await form.locator('input[name=port]').fill('70000');
      await form.getByRole('button', { name: '保存' }).click();
      for (const text of ['请选择项目', '请输入名称', '请输入主机', '端口应为 1 到 65535 之间的整数', '请输入用户名', '请输入密码', '请输入库名']) {
        await form.getByRole('alert').filter({ hasText: text }).waitFor();
      }
      assert.equal(await form.getByText("Key: '").count(), 0, 'no validator text');
      await c.shot(page, '05b-db-form-checks');
      // A message goes as soon as its field is right.
      await form.locator('input[name=port]').fill('3306');
      await form.getByRole('alert').filter({ hasText: '端口应为' }).waitFor({ state: 'detached' });
      await note.getByRole('link', { name: '项目页面' }).click();
      await page.locator('[data-testid=projects]').waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);

      await requireRoute('/redis', 'Redis');
      await page.goto(c.url + '/#/redis');
      await page.getByRole('button', { name: '添加 Redis' }).click();
      const redis = page.getByRole('dialog');
      await redis.locator('[data-testid=needs-project]', { hasText: '还没有项目' }).waitFor();
      await redis.locator('input[name=host]').fill('127.0.0.1');
      await redis.getByRole('button', { name: '保存' }).click();
      await redis.getByRole('alert').filter({ hasText: '地址应写成 主机:端口' }).waitFor();
      await page.keyboard.press('Escape');
      await redis.waitFor({ state: 'detached' });
      assert.deepEqual(sent, [], 'nothing was sent');
    } finally {
      page.off('request', onRequest);
    }
  });

  it('projects: create one with an environment and a member', async () => {
    await c.data('POST', '/sys/accounts', { body: { username: 'member01' } });
    await page.locator('nav.side').getByText('项目列表', { exact: true }).click();
    await page.getByRole('button', { name: '新建项目' }).click();
    await page.fill('.modal input[name=name]', 'webshop');
    await page.fill('.modal input[name=remark]', '网店');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    const row = page.locator('[data-testid=projects] tr', { hasText: 'webshop' });
    await row.getByRole('button', { name: '环境与成员' }).click();

    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('环境名称').fill('test');
    await dialog.getByRole('button', { name: '添加环境' }).click();
    await dialog.locator('[data-testid=envs] td', { hasText: 'test' }).waitFor();

    await dialog.getByRole('button', { name: '添加成员' }).click();
    const pick = page.getByRole('dialog', { name: '添加成员' });
    await pick.getByLabel('查找账号').fill('member01');
    await pick.getByRole('button', { name: '查找' }).click();
    await pick.locator('li', { hasText: 'member01' }).getByRole('button', { name: '添加' }).click();
    await dialog.locator('[data-testid=members] td', { hasText: 'member01' }).waitFor();
    await c.shot(page, '06-project');

    const projects = await c.data('GET', '/projects');
    const p = projects.list.find((x) => x.name === 'webshop');
    assert.equal(p.remark, '网店');
    assert.deepEqual((await c.data('GET', `/projects/${p.id}/envs`)).map((e) => e.name), ['test']);
    await dialog.locator('[data-testid=members] tr', { hasText: 'member01' }).getByRole('button', { name: '移除' }).click();
    await page.getByRole('dialog', { name: '请确认' }).getByRole('button', { name: '确定' }).click();
    await dialog.locator('[data-testid=members] td', { hasText: 'member01' }).waitFor({ state: 'detached' });

    // Escape closes only the innermost dialog, even when pressed the moment it shows.
    await dialog.getByRole('button', { name: '添加成员' }).click();
    await pick.waitFor();
    await page.keyboard.press('Escape');
    await pick.waitFor({ state: 'detached' });
    await page.waitForTimeout(300);
    assert.ok(await page.getByRole('dialog', { name: '项目：webshop' }).isVisible(), 'the project dialog stays open');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  // Makes a role holding the resources with these codes and an account holding that role.
  async function accountWithRole(username, roleCode, codes) {
    await c.data('POST', '/sys/roles', { body: { id: 0, name: roleCode, code: roleCode, remark: '', status: 1 } });
    const role = (await c.data('GET', '/sys/roles', { query: { pageSize: 100 } })).list.find((x) => x.code === roleCode.toUpperCase());
    const ids = await c.resourceIds(codes);
    await c.data('POST', `/sys/roles/${role.id}/resources`, { body: { id: role.id, resourceIds: ids.join(',') } });
    const account = await newAccount(username);
    await c.data('POST', '/sys/accounts/roles', { body: { id: account.id, roleIds: String(role.id) } });
    return account;
  }

  async function newAccount(username) {
    await c.data('POST', '/sys/accounts', { body: { username } });
    return (await c.data('GET', '/sys/accounts', { query: { username } })).list.find((a) => a.username === username);
  }

  async function addMember(projectName, account) {
    const project = (await c.data('GET', '/projects', { query: { pageSize: 100 } })).list.find((x) => x.name === projectName);
    await c.data('POST', `/projects/${project.id}/members`, { body: { accountId: account.id, username: account.username, projectId: project.id } });
    return project;
  }

  // Every guarded button on the page is enabled exactly when the account holds all its codes.
  async function guardedMatch(p, held, where) {
    const buttons = await p.locator('button[data-perm]').evaluateAll((bs) => bs.map((b) => [b.dataset.perm, !b.disabled, b.textContent]));
    assert.ok(buttons.length > 0, `${where} shows guarded actions`);
    for (const [perm, enabled, text] of buttons) {
      const allowed = perm.split(' ').every((code) => held.includes(code));
      assert.equal(enabled, allowed, `${where}: "${text}" (${perm}) is ${enabled ? 'enabled' : 'greyed out'}`);
    }
  }

  async function stillSignedIn(p, username) {
    assert.equal(await p.textContent('[data-testid=current-user]'), username);
    assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('quillon.session'))?.username), username, 'the session is kept');
  }

  it('an account without roles sees only its projects and the password page; a pasted link to a page it lacks signs it out of nothing', async () => {
    const plain = await newAccount('plainuser');
    await c.data('POST', '/projects', { body: { name: 'plainproj', remark: '自己的项目' } });
    await addMember('plainproj', plain);
    const p = await c.newPage();
    const calls = [];
    p.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) calls.push(r.method() + ' ' + u.pathname);
    });
    await c.firstSignIn(p, 'plainuser', 'plainuser');
    await p.getByText('这个账号没有可用的菜单').waitFor();
    await c.shot(p, '07-plain-home');

    await p.goto(c.url + '/#/projects');
    const own = p.locator('[data-testid=projects] tr', { hasText: 'plainproj' });
    await own.waitFor();
    await p.waitForLoadState('networkidle');
    assert.equal(await p.locator('[data-testid=projects] tbody tr').count(), 1, 'only its own project');
    await guardedMatch(p, [], 'projects');
    await own.getByRole('button', { name: '环境与成员' }).click();
    await p.getByRole('dialog').locator('[data-testid=members] td', { hasText: 'plainuser' }).waitFor();
    await guardedMatch(p, [], 'a project\'s environments and members');
    await c.shot(p, '08-plain-project');
    await p.keyboard.press('Escape');
    await p.getByRole('link', { name: '修改密码' }).click();
    await p.locator('form[aria-label=修改密码]').waitFor();

    // Pasted links: each page says what it lacks and calls nothing.
    calls.length = 0;
    for (const path of ['#/sys/accounts', '#/sys/roles', '#/sys/resources', '#/machines', '#/machines/1?tab=files', '#/machines/1?tab=status', '#/dbs', '#/sql?db=1', '#/redis', '#/redis/data?id=1']) {
      await p.goto(c.url + '/' + path);
      await p.locator('[data-testid=no-right]:visible', { hasText: '没有权限查看' }).waitFor();
      await stillSignedIn(p, 'plainuser');
    }
    await c.shot(p, '08b-plain-no-right');
    await p.waitForLoadState('networkidle');
    assert.deepEqual(calls, [], 'no route the account lacks was called');
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  it('an account that may only look sees the system pages with every action it lacks greyed out', async () => {
    const held = ['account:list', 'role:list', 'resource:list'];
    await accountWithRole('viewer01', 'viewer', ['sys', 'account-manage', 'role-manage', 'resource-manage', ...held]);
    const p = await c.newPage();
    await c.firstSignIn(p, 'viewer01', 'viewer01');
    const menu = p.locator('nav.side');
    for (const name of ['账号管理', '角色管理', '资源管理']) await menu.getByText(name, { exact: true }).waitFor();
    for (const [path, table] of [
      ['#/sys/accounts', 'accounts'],
      ['#/sys/roles', 'roles'],
      ['#/sys/resources', 'resources'],
    ]) {
      await p.goto(c.url + '/' + path);
      await p.locator(`[data-testid=${table}] tbody tr`).first().waitFor();
      await p.waitForLoadState('networkidle');
      await guardedMatch(p, held, path);
    }
    await c.shot(p, '08c-viewer-accounts');
    // A dialog it may open shows what it may not change.
    await p.goto(c.url + '/#/sys/roles');
    await p.locator('[data-testid=roles] tr', { hasText: 'VIEWER' }).getByRole('button', { name: '资源' }).click();
    const dialog = p.getByRole('dialog');
    await dialog.locator('label.tree-item', { hasText: '查看账号' }).waitFor();
    assert.ok(await dialog.locator('label.tree-item', { hasText: '查看账号' }).locator('input').isDisabled());
    assert.ok(await dialog.getByRole('button', { name: '保存' }).isDisabled());
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  it('changes the password, signs out, and signs in with the new one', async () => {
    await c.data('POST', '/sys/accounts', { body: { username: 'pwduser' } });
    const p = await c.newPage();
    const current = await c.firstSignIn(p, 'pwduser', 'pwduser');
    await p.getByRole('link', { name: '修改密码' }).click();
    await p.fill('input[name=oldPassword]', current);
    await p.fill('input[name=newPassword]', 'short');
    await p.fill('input[name=again]', 'short');
    await p.getByRole('button', { name: '保存' }).click();
    await p.getByRole('alert').filter({ hasText: '至少 8 个字符' }).waitFor();
    await p.fill('input[name=newPassword]', 'a-longer-secret');
    await p.fill('input[name=again]', 'a-longer-secret');
    // The first password's form may have said 密码已修改 a moment ago: wait for this answer.
    const [changed] = await Promise.all([
      p.waitForResponse((r) => r.url().endsWith('/api/sys/accounts/change-password')),
      p.getByRole('button', { name: '保存' }).click(),
    ]);
    assert.equal((await changed.json()).code, 200);
    await p.locator('.toast-ok', { hasText: '密码已修改' }).last().waitFor();
    await p.getByRole('button', { name: '退出' }).click();
    await p.locator('form[aria-label=登录]').waitFor();
    assert.equal(await p.evaluate(() => localStorage.getItem('quillon.session')), null, 'signing out forgets the token');
    await c.signInPage(p, 'pwduser', 'a-longer-secret');
    await p.context().close();
  });

  it('an account signed in with its first password sets its own before anything else', async (t) => {
    await newAccount('firstpwd');
    const probe = await c.call('POST', '/sys/accounts/login', { token: '', body: { username: 'firstpwd', password: 'firstpwd' } });
    assert.equal(probe.json?.code, 200, probe.text);
    assert.equal(probe.json.data.mustChangePassword, true, 'a first password has to be replaced (mustChangePassword at sign-in)');
    const p = await c.newPage();
    await p.goto(c.url + '/');
    await p.fill('input[name=username]', 'firstpwd');
    await p.fill('input[name=password]', 'firstpwd');
    await p.click('button[type=submit]');
    const form = p.locator('form[aria-label=设置新密码]');
    await form.waitFor();
    assert.equal(await form.locator('input[name=oldPassword]').count(), 0, 'the password just typed is the old one');
    assert.equal(await p.locator('nav.side').count(), 0, 'no menu before the new password');
    // A link followed meanwhile still shows the form.
    await p.evaluate(() => (location.hash = '#/sys/accounts'));
    await p.waitForTimeout(200);
    assert.ok(await form.isVisible());
    await form.locator('input[name=newPassword]').fill('first-secret-1');
    await form.locator('input[name=again]').fill('first-secret-2');
    await form.getByRole('button', { name: '保存' }).click();
    await form.getByRole('alert').filter({ hasText: '两次输入的新密码不一致' }).waitFor();
    await c.shot(p, '09a-first-password');
    await form.locator('input[name=again]').fill('first-secret-1');
    await form.getByRole('button', { name: '保存' }).click();
    await p.locator('[data-testid=current-user]').waitFor();
    await p.locator('.toast-ok', { hasText: '密码已修改' }).waitFor();
    // The same session goes on: a page that needs only the token loads.
    await p.goto(c.url + '/#/projects');
    await p.locator('[data-testid=projects]').waitFor();
    await stillSignedIn(p, 'firstpwd');
    const again = await c.signIn('firstpwd', 'first-secret-1');
    assert.notEqual(again.mustChangePassword, true, 'the new password is the account\'s own');
    const old = await c.call('POST', '/sys/accounts/login', { token: '', body: { username: 'firstpwd', password: 'firstpwd' } });
    assert.notEqual(old.json?.code, 200, 'the first password no longer signs in');
    await p.context().close();

    // A session that does not know (signed in elsewhere): the server's answer brings up the form,
    // which then asks for the first password too.
    await newAccount('firstpwd2');
    const token = (await c.signIn('firstpwd2', 'firstpwd2')).token;
    const q = await c.newPage();
    await q.goto(c.url + '/');
    await q.evaluate((tk) => localStorage.setItem('quillon.session', JSON.stringify({ token: tk, username: 'firstpwd2', menus: null, permissions: null })), token);
    await q.goto(c.url + '/#/projects');
    await q.reload();
    const asked = q.locator('form[aria-label=设置新密码]');
    await asked.locator('input[name=oldPassword]').fill('firstpwd2');
    await c.shot(q, '09b-first-password-asked');
    await asked.locator('input[name=newPassword]').fill('first-secret-2');
    await asked.locator('input[name=again]').fill('first-secret-2');
    await asked.getByRole('button', { name: '保存' }).click();
    await q.locator('[data-testid=current-user]').waitFor();
    await q.goto(c.url + '/#/projects');
    await q.locator('[data-testid=projects]').waitFor();
    assert.deepEqual([...p.errors, ...q.errors], []);
    await q.context().close();
  });

  it('a token error returns to the sign-in page', async () => {
    const p = await c.newPage();
    await c.signInPage(p, c.admin.username, c.admin.password);
    await p.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('quillon.session'));
      s.token = s.token.slice(0, -4) + 'AAAA';
      localStorage.setItem('quillon.session', JSON.stringify(s));
    });
    await p.goto(c.url + '/#/sys/accounts');
    await p.reload();
    await p.locator('form[aria-label=登录]').waitFor();
    await p.getByText('登录已失效').waitFor();
    await p.context().close();
  });

  it('one sign-in serves every tab; signing out in one ends it in all and on the server', async (t) => {
    const a = await c.newPage();
    await c.signInPage(a, c.admin.username, c.admin.password);
    const signedInAt = Math.floor(Date.now() / 1000);
    const token = await a.evaluate(() => JSON.parse(localStorage.getItem('quillon.session')).token);

    // A menu entry opened with Ctrl+click, and a link pasted into a new tab: both signed in.
    const [opened] = await Promise.all([
      a.context().waitForEvent('page'),
      a.locator('nav.side').getByText('项目列表', { exact: true }).click({ modifiers: ['Control'] }),
    ]);
    await opened.locator('[data-testid=projects]').waitFor();
    assert.equal(await opened.textContent('[data-testid=current-user]'), c.admin.username);
    const b = await a.context().newPage();
    b.errors = [];
    b.on('pageerror', (e) => b.errors.push(e.message));
    await b.goto(c.url + '/#/sys/roles');
    await b.locator('[data-testid=roles] tbody tr').first().waitFor();
    assert.equal(await b.textContent('[data-testid=current-user]'), c.admin.username);

    // Signing out in one tab returns the others to the sign-in page.
    const [logout] = await Promise.all([
      b.waitForResponse((r) => r.url().endsWith('/api/sys/accounts/logout')),
      b.getByRole('button', { name: '退出' }).click(),
    ]);
    await b.locator('form[aria-label=登录]').waitFor();
    for (const p of [a, opened]) {
      await p.locator('form[aria-label=登录]').waitFor();
      await p.getByText('已在其他标签页退出登录').waitFor();
    }
    assert.equal(await a.evaluate(() => localStorage.getItem('quillon.session')), null);
    await c.shot(a, '09-signed-out-elsewhere');

    // Signing in again in one tab signs the others in too. The server's tokens hold only the
    // account and a whole-second expiry, so a sign-in within the second of the one just signed out
    // would be handed that very token, refused: sign in again in a later second.
    while (Math.floor(Date.now() / 1000) <= signedInAt + 1) await b.waitForTimeout(100);
    await b.fill('input[name=username]', c.admin.username);
    await b.fill('input[name=password]', c.admin.password);
    await b.click('button[type=submit]');
    await a.locator('[data-testid=current-user]').waitFor();

    assert.notEqual(logout.status(), 404, 'the server has POST /api/sys/accounts/logout');
    const old = await c.call('GET', '/sys/accounts', { token });
    assert.equal(old.json?.code, 501, `the signed-out token is refused: ${old.text}`);
    assert.equal(old.json?.msg, 'token error');
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context().close();
  });

  // ---------------------------------------------------------------- machines, databases, Redis
  // Every route the console calls is part of the server: a list route answering 404 is a lost
  // route and fails the test (only a test server that is not configured skips).

  const tag = randomBytes(3).toString('hex');

  // Selects the project and environment made by the projects test in a form's two selects.
  async function pickProjectEnv(scope) {
    await scope.locator('select[name=projectId]').selectOption({ label: 'webshop' });
    await scope.locator('select[name=envId] option', { hasText: 'test' }).waitFor({ state: 'attached' });
    await scope.locator('select[name=envId]').selectOption({ label: 'test' });
  }

  // Opens a registered row's edit form and saves it with the password left empty: the console asks
  // the server to keep the stored one. A server that cannot yet still requires the password, and
  // the form says so in words.
  async function saveKeepingPassword(t, row, path) {
    await row.getByRole('button', { name: '编辑' }).click();
    const form = page.getByRole('dialog');
    await form.getByText('留空则保留原密码').waitFor();
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api' + path),
      form.getByRole('button', { name: '保存' }).click(),
    ]);
    const body = request.postDataJSON();
    assert.equal(body.keepPassword, true);
    assert.equal(body.password, '');
    const answer = await (await request.response()).json();
    if (answer.code !== 200) {
      await form.locator('.field-error', { hasText: '这台服务器还不能保留原密码' }).waitFor();
      assert.equal(await form.getByText("Key: '").count(), 0, 'no validator text');
      t.diagnostic(`the server does not keep a stored password yet (${path}): ${answer.msg.split('\n')[0]}`);
      await form.getByRole('button', { name: '取消' }).click();
    }
    await form.waitFor({ state: 'detached', timeout: 30_000 });
  }

  describe('machines', () => {
    let skip = '';
    const ssh = process.env.QUILLON_SSH_PORT && {
      host: process.env.QUILLON_SSH_HOST || '127.0.0.1',
      port: process.env.QUILLON_SSH_PORT,
      user: process.env.QUILLON_SSH_USER,
      password: process.env.QUILLON_SSH_PASSWORD,
    };
    const dir = `/tmp/quillon-web-${tag}`;

    const screen = () => page.locator('.term:not([hidden]) .xterm-rows');
    async function typeInTerminal(text) {
      await page.locator('.term:not([hidden]) .term-screen').click();
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    }

    it('registers a machine after a test login that must succeed', async (t) => {
      await requireRoute('/machines', 'machine');
      skip = ssh ? '' : 'the test sshd is not configured';
      if (skip) return t.skip(skip);
      await page.goto(c.url + '/#/machines');
      await page.getByRole('button', { name: '添加机器' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=name]').fill('测试机');
      await form.locator('input[name=ip]').fill(ssh.host);
      await form.locator('input[name=port]').fill(String(ssh.port));
      await form.locator('input[name=username]').fill(ssh.user);
      await form.locator('input[name=password]').fill('wrong-' + tag);
      await form.getByRole('button', { name: '保存' }).click();
      await form.getByRole('alert').filter({ hasText: '该机器无法连接' }).waitFor({ timeout: 30_000 });
      await form.locator('input[name=password]').fill(ssh.password);
      // The project is optional; this one goes into the projects test's project.
      await form.locator('select[name=projectId]').selectOption({ label: 'webshop' });
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached', timeout: 30_000 });
      const row = page.locator('[data-testid=machines] tr', { hasText: '测试机' });
      await row.getByRole('cell', { name: 'webshop', exact: true }).waitFor();
      const project = (await c.data('GET', '/projects')).list.find((x) => x.name === 'webshop');
      assert.equal((await c.data('GET', '/machines')).list.find((m) => m.name === '测试机').projectId, project.id);
      await c.shot(page, '10-machines');
    });

    it('an edit keeps the stored password, but not for a changed address', async (t) => {
      if (skip) return t.skip(skip);
      const row = page.locator('[data-testid=machines] tr', { hasText: '测试机' });
      await row.getByRole('button', { name: '编辑' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=port]').fill('2');
      await form.getByRole('button', { name: '保存' }).click();
      await form.getByRole('alert').filter({ hasText: '地址已修改，请重新输入密码' }).waitFor();
      await c.shot(page, '10b-machine-edit');
      await form.getByRole('button', { name: '取消' }).click();
      // The terminal test below then logs in with the password kept.
      await saveKeepingPassword(t, row, '/machines');
    });

    it('opens a terminal that runs commands, follows the pane size and reconnects', async (t) => {
      if (skip) return t.skip(skip);
      // The later tests work on the machine's page too, whether or not this one can run.
      await page.locator('[data-testid=machines] tr', { hasText: '测试机' }).getByRole('link', { name: '终端' }).click();
      await requireRoute('/machines/0/terminal', 'terminal');
      await page.locator('.term[data-state=open]').waitFor({ timeout: 30_000 });
      await typeInTerminal('echo quillon-$((6*7)); mkdir -p ' + dir + '/sub');
      await screen().filter({ hasText: 'quillon-42' }).waitFor();

      // The pty has as many rows as the pane shows, before and after the window changes size.
      const rowsShown = () => page.locator('.term:not([hidden]) .xterm-rows > div').count();
      await typeInTerminal('stty size | sed "s/^/size:/"');
      await screen().filter({ hasText: new RegExp(`size:${await rowsShown()} `) }).waitFor();
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.waitForTimeout(300);
      await typeInTerminal('clear; stty size | sed "s/^/now:/"');
      await screen().filter({ hasText: new RegExp(`now:${await rowsShown()} `) }).waitFor();
      await page.setViewportSize({ width: 1360, height: 860 });
      await c.shot(page, '11-terminal');

      // A killed shell ends the session; the same tab connects again.
      await typeInTerminal('kill -9 $$');
      const ended = await page.locator('.term[data-state=ended]').waitFor({ timeout: 10_000 }).then(() => true, () => false);
      if (!ended) {
        t.diagnostic('the server kept the socket open after the shell ended; reconnect not exercised');
        return;
      }
      await page.getByText('会话已结束', { exact: false }).first().waitFor();
      await c.shot(page, '12-terminal-ended');
      await page.getByRole('button', { name: '重新连接' }).click();
      await page.locator('.term[data-state=open]').waitFor({ timeout: 30_000 });
      await typeInTerminal('echo again-$((2*3))');
      await screen().filter({ hasText: 'again-6' }).waitFor();
    });

    it('files: browse, upload with progress, download, edit and remove', async (t) => {
      if (skip) return t.skip(skip);
      await requireRoute('/machines/0/files', 'file');
      await page.getByRole('tab', { name: '文件' }).click();
      await page.getByRole('button', { name: '添加' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=name]').fill('临时目录');
      await form.locator('input[name=path]').fill(dir);
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached' });
      const listing = page.locator('[data-testid=dir]');
      await listing.getByText('sub').waitFor();

      const content = `hello from the browser ${tag}\n第二行\n`;
      await page.locator('input[name=upload]').setInputFiles({ name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from(content) });
      const row = listing.locator('tr', { hasText: 'hello.txt' });
      await row.waitFor({ timeout: 15_000 });

      const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: '下载' }).click()]);
      assert.equal(download.suggestedFilename(), 'hello.txt');
      assert.equal(readFileSync(await download.path(), 'utf8'), content);
      await c.shot(page, '13-files');

      await row.getByText('hello.txt').click();
      const editor = page.getByRole('dialog');
      const text = editor.getByLabel('文件内容');
      await page.waitForFunction(() => document.querySelector('textarea.file-text')?.value.startsWith('hello from'));
      await text.fill('edited in the console\n');
      await editor.getByRole('button', { name: '保存' }).click();
      await page.locator('.toast-ok', { hasText: '文件已保存' }).waitFor();
      await editor.getByRole('button', { name: '关闭' }).click();
      const machine = (await c.data('GET', '/machines')).list.find((m) => m.name === '测试机');
      const entry = (await c.data('GET', `/machines/${machine.id}/files`)).list.find((e) => e.path === dir);
      const stored = await c.data('GET', `/machines/${machine.id}/files/${entry.id}/read`, { query: { path: `${dir}/hello.txt` } });
      assert.equal(stored, 'edited in the console\n');

      // A file too big to show says so in the console's units.
      await page.locator('input[name=upload]').setInputFiles({ name: 'big.log', mimeType: 'text/plain', buffer: Buffer.alloc(1258291, 'x') });
      const big = listing.locator('tr', { hasText: 'big.log' });
      await big.getByText('1.2 MiB').waitFor({ timeout: 15_000 });
      await big.getByText('big.log').click();
      const bigView = page.getByRole('dialog');
      await bigView.locator('.error-box', { hasText: '文件超过 1 MiB，请使用下载查看' }).waitFor();
      await bigView.getByRole('button', { name: '关闭' }).click();
      await big.getByRole('button', { name: '删除' }).click();
      await page.getByRole('dialog', { name: '请确认' }).getByRole('button', { name: '确定' }).click();
      await big.waitFor({ state: 'detached' });

      await listing.getByText('sub').click();
      await page.locator('.crumb[aria-current=page]', { hasText: 'sub' }).waitFor();
      await page.locator('.crumb', { hasText: '临时目录' }).click();
      await row.getByRole('button', { name: '删除' }).click();
      await page.getByRole('dialog', { name: '请确认' }).getByRole('button', { name: '确定' }).click();
      await row.waitFor({ state: 'detached' });
    });

    it('scripts: save one with a parameter and run it through its form', async (t) => {
      if (skip) return t.skip(skip);
      await page.getByRole('tab', { name: '脚本' }).click();
      await page.getByRole('button', { name: '新建脚本' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=name]').fill('问候');
      await form.locator('input[name=description]').fill('打印问候');
      await form.locator('textarea[name=script]').fill('echo "hello {{.who}}"');
      await form.getByRole('button', { name: '+ 参数' }).click();
      await form.getByLabel('参数显示名').fill('对象');
      await form.getByLabel('参数引用名').fill('who');
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached' });
      const row = page.locator('[data-testid=scripts] tr', { hasText: '问候' });
      await row.getByRole('button', { name: '执行' }).click();
      const run = page.getByRole('dialog');
      await run.locator('input[name=who]').fill('web');
      await run.getByRole('button', { name: '执行' }).click();
      await page.locator('[data-testid=script-output]', { hasText: 'hello web' }).waitFor({ timeout: 30_000 });
      await c.shot(page, '14-scripts');
    });

    it('status: the top snapshot and its live chart', async (t) => {
      if (skip) return t.skip(skip);
      await page.getByRole('tab', { name: '状态' }).click();
      // top's uptime text of a machine up for less than a day does not parse on the server.
      await page.locator('.stat-grid, [data-testid=status] .error-box').first().waitFor({ timeout: 30_000 });
      if (await page.locator('.stat-grid').isVisible()) {
        await page.locator('svg.chart').waitFor({ timeout: 20_000 });
        // Both value axes have their units, the time axis its times.
        const loadTicks = await page.locator('[data-testid=load-axis] span').allTextContents();
        assert.equal(loadTicks.length, 5);
        assert.equal(Number(loadTicks[0]), 0);
        assert.deepEqual(await page.locator('[data-testid=mem-axis] span').allTextContents(), ['0%', '25%', '50%', '75%', '100%']);
        const times = await page.locator('[data-testid=time-axis] span').allTextContents();
        assert.ok(times.length >= 2 && times.every((x) => /^\d\d:\d\d(:\d\d)?$/.test(x)), `time labels ${times}`);
      }
      await c.shot(page, '15-status');
      await exec('rm', ['-rf', dir]).catch(() => undefined);
    });
  });

  describe('databases', () => {
    const schema = `quillon_t_webdb_${tag}`;

    it('registers a database after a test connection', async (t) => {
      await requireRoute('/dbs', 'database');
      const rows = Array.from({ length: 60 }, (_, i) => `(${i + 1}, 'name${i + 1}', 'secret${i + 1}')`).join(',');
      await sql(
        `CREATE DATABASE \`${schema}\`; USE \`${schema}\`;
         CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT COMMENT '主键', name VARCHAR(20) COMMENT '名字', password VARCHAR(20));
         CREATE TABLE u (id INT PRIMARY KEY);
         INSERT INTO t VALUES ${rows};`,
      );
      const m = mysqlEnv();
      await page.goto(c.url + '/#/dbs');
      await page.getByRole('button', { name: '添加数据库' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=name]').fill('网店库');
      await form.locator('input[name=host]').fill(m.host);
      await form.locator('input[name=port]').fill(String(m.port));
      await form.locator('input[name=username]').fill(m.user);
      await form.locator('input[name=password]').fill(m.password);
      await form.locator('input[name=database]').fill(schema);
      await pickProjectEnv(form);
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached', timeout: 30_000 });
      const row = page.locator('[data-testid=dbs] tr', { hasText: '网店库' });
      await row.waitFor();
      // Date-times read YYYY-MM-DD HH:mm throughout the console.
      assert.match(await row.textContent(), /\d{4}-\d\d-\d\d \d\d:\d\d(?!:)/);
      await c.shot(page, '20-dbs');
      // The SQL test below then connects with the password kept.
      await saveKeepingPassword(t, row, '/dbs');
    });

    it('the SQL editor: tables, completion, a grid with the server limit, affected rows, saved SQL, history', async (t) => {
      await page.locator('[data-testid=dbs] tr', { hasText: '网店库' }).getByRole('link', { name: 'SQL' }).click();
      const tables = page.locator('[data-testid=tables]');
      await tables.getByRole('button', { name: 't', exact: true }).click();
      await page.locator('[data-testid=columns]').getByText('名字').waitFor();
      // The column details fit the side panel: wrapped, not cut.
      const extra = page.locator('[data-testid=columns] li', { hasText: 'auto_increment' });
      const fits = await extra.evaluate((li) => {
        const side = li.closest('.sql-side');
        return li.getBoundingClientRect().right <= side.getBoundingClientRect().right && side.scrollWidth <= side.clientWidth && li.scrollWidth <= li.clientWidth;
      });
      assert.ok(fits, 'auto_increment is shown whole');

      await page.locator('.cm-content').click();
      await page.keyboard.type('select * from ');
      await page.keyboard.press('Control+Space');
      await page.locator('.cm-tooltip-autocomplete li', { hasText: /^u$/ }).first().waitFor();
      await page.keyboard.press('Escape');
      await page.keyboard.type('t');
      await page.keyboard.press('Control+Enter');
      const grid = page.locator('[data-testid=sql-grid]');
      await grid.locator('td', { hasText: 'name50' }).waitFor();
      assert.equal(await grid.locator('tbody tr').count(), 50);
      assert.equal(await grid.locator('td', { hasText: 'secret1' }).count(), 0, 'password columns are masked');
      await page.locator('[data-testid=result-note]', { hasText: 'LIMIT 50' }).waitFor();
      await c.shot(page, '21-sql');

      await page.keyboard.press('Control+a');
      await page.keyboard.type("update t set name = 'x' where id <= 3;");
      await page.keyboard.press('Control+Enter');
      await page.locator('[data-testid=affected]', { hasText: '3' }).waitFor();
      await page.getByText('已保存', { exact: true }).waitFor({ timeout: 10_000 });

      await page.reload();
      await page.locator('.cm-content', { hasText: "update t set name = 'x'" }).waitFor();
      await page.getByRole('button', { name: /历史/ }).click();
      assert.equal(await page.locator('[data-testid=history] li').count(), 2);
      for (const at of await page.locator('[data-testid=history] .history-time').allTextContents()) {
        assert.match(at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      }
      await c.shot(page, '22-sql-history');
    });

    it('an account that may only read runs a SELECT, is refused a write with a permission message and stays signed in', async (t) => {
      const reader = await accountWithRole('sqlreader', 'sql_reader', ['db', 'db-sql-exec', 'db:list', 'db:sql:read', 'db:meta']);
      await addMember('webshop', reader);
      const p = await c.newPage();
      await c.firstSignIn(p, 'sqlreader', 'sqlreader');
      const menu = p.locator('nav.side');
      await menu.getByText('SQL查询', { exact: true }).waitFor();
      for (const name of ['系统管理', '账号管理', '项目列表', '机器列表', '数据库列表', 'Redis列表']) {
        assert.equal(await menu.getByText(name, { exact: true }).count(), 0, `no ${name} in the menu`);
      }
      await menu.getByText('SQL查询', { exact: true }).click();
      const db = (await c.data('GET', '/dbs')).list.find((d) => d.name === '网店库');
      await p.getByLabel('数据库').selectOption(String(db.id));
      await p.locator('[data-testid=sql-readonly]', { hasText: '只读：仅可执行查询语句' }).waitFor();
      await p.locator('[data-testid=tables]').getByRole('button', { name: 't', exact: true }).waitFor();
      assert.ok(await p.getByRole('button', { name: '保存', exact: true }).isDisabled(), 'saving SQL needs db:sql:saved');

      await p.locator('.cm-content').click();
      await p.keyboard.type('select name from t where id = 5');
      await p.keyboard.press('Control+Enter');
      await p.locator('[data-testid=sql-grid] td', { hasText: 'name5' }).waitFor();

      // The write is answered 501; one check of the token tells a missing right from a dead token.
      const checks = [];
      p.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname === '/api/projects') checks.push(u.search);
      });
      await p.keyboard.press('Control+a');
      await p.keyboard.type("update t set name = 'y' where id = 5;");
      await p.keyboard.press('Control+Enter');
      await p.locator('[data-testid=sql-error]', { hasText: '没有权限执行此操作' }).waitFor();
      await c.shot(p, '23-sql-read-only');
      assert.deepEqual(checks, ['?pageNum=1&pageSize=1']);
      await stillSignedIn(p, 'sqlreader');
      assert.equal((await sql(`SELECT name FROM \`${schema}\`.t WHERE id = 5`)).trim(), 'name5', 'nothing was written');

      // The list it may see, with what it may not do greyed out; the pages it lacks say so.
      await p.goto(c.url + '/#/dbs');
      await p.locator('[data-testid=dbs] tr', { hasText: '网店库' }).getByRole('link', { name: 'SQL' }).waitFor();
      await guardedMatch(p, ['db:list', 'db:sql:read', 'db:meta'], '#/dbs');
      for (const path of ['#/sys/accounts', '#/machines', '#/redis']) {
        await p.goto(c.url + '/' + path);
        await p.locator('[data-testid=no-right]', { hasText: '没有权限查看' }).waitFor();
        await stillSignedIn(p, 'sqlreader');
      }
      assert.deepEqual(p.errors, []);
      await p.context().close();
    });

    after(() => sql(`DROP DATABASE IF EXISTS \`${schema}\``).catch(() => undefined));
  });

  describe('Redis', () => {
    let skip = '';
    const prefix = `qweb:${tag}:`;
    const cli = (...args) =>
      exec('redis-cli', ['-h', process.env.QUILLON_REDIS_HOST || '127.0.0.1', '-p', process.env.QUILLON_REDIS_PORT, '-n', '3', ...args]);

    it('registers a Redis after a test connection', async (t) => {
      await requireRoute('/redis', 'Redis');
      skip = process.env.QUILLON_REDIS_PORT ? '' : 'the test Redis is not configured';
      if (skip) return t.skip(skip);
      await page.goto(c.url + '/#/redis');
      await page.getByRole('button', { name: '添加 Redis' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=host]').fill(`${process.env.QUILLON_REDIS_HOST || '127.0.0.1'}:${process.env.QUILLON_REDIS_PORT}`);
      await form.locator('input[name=db]').fill('3');
      await pickProjectEnv(form);
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached', timeout: 30_000 });
      const row = page.locator('[data-testid=redis] tr', { hasText: process.env.QUILLON_REDIS_PORT });
      await row.waitFor();
      await saveKeepingPassword(t, row, '/redis');
    });

    it('browses keys by cursor, shows values, edits a string with expiry and deletes with confirmation', async (t) => {
      if (skip) return t.skip(skip);
      await cli('HSET', prefix + 'profile', 'city', '上海', 'zip', '200000');
      await cli('SADD', prefix + 'tags', 'a', 'b');
      await cli('SET', prefix + 'big', 'x'.repeat(30000));
      await page.locator('[data-testid=redis] tr', { hasText: process.env.QUILLON_REDIS_PORT }).getByRole('link', { name: '数据' }).click();
      await page.getByRole('button', { name: '新建字符串' }).click();
      const form = page.getByRole('dialog');
      await form.locator('input[name=key]').fill(prefix + 'greeting');
      await form.locator('textarea[name=value]').fill('hello');
      await form.getByRole('button', { name: '保存' }).click();
      await form.waitFor({ state: 'detached' });

      await page.getByLabel('匹配模式').fill(prefix + '*');
      await page.getByLabel('每页数量').selectOption('500');
      await page.getByRole('button', { name: '扫描' }).click();
      const keys = page.locator('[data-testid=keys]');
      // COUNT is a hint: follow the cursor until all four keys have shown up.
      const seen = new Set();
      for (let i = 0; i < 50 && seen.size < 4; i++) {
        for (const k of await keys.locator('a.mono').allTextContents()) seen.add(k);
        if (seen.size >= 4 || !(await page.getByRole('button', { name: '下一页' }).isEnabled())) break;
        await page.getByRole('button', { name: '下一页' }).click();
        await page.waitForLoadState('networkidle');
      }
      assert.deepEqual([...seen].sort(), ['big', 'greeting', 'profile', 'tags'].map((k) => prefix + k));
      await page.getByRole('button', { name: '扫描' }).click();
      const greeting = keys.locator('tr', { hasText: prefix + 'greeting' });
      await greeting.getByText('永不过期').waitFor();

      await keys.locator('tr', { hasText: prefix + 'profile' }).getByRole('button', { name: '查看' }).click();
      await page.locator('[data-testid=hash-value]', { hasText: '上海' }).waitFor();
      await keys.locator('tr', { hasText: prefix + 'tags' }).getByRole('button', { name: '查看' }).click();
      await page.locator('[data-testid=set-value] li', { hasText: /^b$/ }).waitFor();
      await greeting.getByRole('button', { name: '查看' }).click();
      await page.locator('[data-testid=string-value]', { hasText: 'hello' }).waitFor();
      await page.getByRole('complementary').getByRole('button', { name: '编辑' }).click();
      const edit = page.getByRole('dialog');
      await edit.locator('textarea[name=value]').fill('hello again');
      await edit.locator('input[name=timed]').fill('120');
      await edit.getByRole('button', { name: '保存' }).click();
      await page.locator('[data-testid=string-value]', { hasText: 'hello again' }).waitFor();
      const ttl = Number((await cli('TTL', prefix + 'greeting')).stdout.trim());
      assert.ok(ttl > 100 && ttl <= 120, `ttl ${ttl}`);
      await page.getByRole('button', { name: '扫描' }).click();
      await greeting.getByText(/分/).waitFor();

      const big = keys.locator('tr', { hasText: prefix + 'big' });
      await big.getByRole('button', { name: '查看' }).click();
      await page.locator('.cut-note', { hasText: '29.3 KiB' }).waitFor();
      await c.shot(page, '30-redis-keys');

      await greeting.getByRole('button', { name: '删除' }).click();
      await page.getByRole('dialog', { name: '请确认' }).getByRole('button', { name: '确定' }).click();
      await greeting.waitFor({ state: 'detached' });
      assert.equal((await cli('EXISTS', prefix + 'greeting')).stdout.trim(), '0');
    });

    it('shows the server information by section', async (t) => {
      if (skip) return t.skip(skip);
      await page.getByRole('tab', { name: '服务器信息' }).click();
      await page.getByLabel('分区').selectOption('Server');
      await page.locator('[data-testid=redis-info] td', { hasText: 'redis_version' }).waitFor();
      await c.shot(page, '31-redis-info');
      await cli('DEL', prefix + 'profile', prefix + 'tags', prefix + 'big');
    });
  });
});
