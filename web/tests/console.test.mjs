// The console in a real browser against the real server: sign-in, the menu, every system page,
// projects, and (once the server has their routes) machines, databases and Redis. Screenshots of
// each main page go to the folder printed at the start ($QUILLON_WEB_SHOTS to choose it).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Console, missingPrerequisite } from './harness.mjs';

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
    await page.fill('.modal input[name=code]', 'project:export');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    const row = page.locator('[data-testid=resources] tr', { hasText: '导出项目' });
    await row.waitFor();
    await row.getByRole('button', { name: '禁用' }).click();
    await row.locator('.tag-off').waitFor();
    await c.shot(page, '05-resources');

    // A code with a comma is refused with the server's message.
    await row.getByRole('button', { name: '编辑' }).click();
    await page.locator('.modal input[name=code]').waitFor();
    await page.waitForFunction(() => document.querySelector('.modal input[name=code]')?.value === 'project:export');
    await page.fill('.modal input[name=code]', 'project:export,all');
    await page.locator('.modal').getByRole('button', { name: '保存' }).click();
    await page.locator('.toast-error', { hasText: "code不能包含','" }).waitFor();
    await page.locator('.modal').getByRole('button', { name: '取消' }).click();

    await row.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click();
    await row.waitFor({ state: 'detached' });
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
    await dialog.getByRole('button', { name: '关闭' }).click();
  });

  it('a user without permission codes sees no menu and no enabled admin action', async () => {
    await c.data('POST', '/sys/accounts', { body: { username: 'plainuser' } });
    const p = await c.newPage();
    await c.signInPage(p, 'plainuser', 'plainuser');
    await p.getByText('这个账号没有可用的菜单').waitFor();
    await c.shot(p, '07-plain-home');
    for (const [path, table] of [
      ['#/sys/accounts', 'accounts'],
      ['#/sys/roles', 'roles'],
      ['#/sys/resources', 'resources'],
      ['#/projects', 'projects'],
    ]) {
      await p.goto(c.url + '/' + path);
      await p.locator(`[data-testid=${table}] tbody tr`).first().waitFor();
      await p.waitForLoadState('networkidle');
      const guarded = p.locator('button[data-perm]');
      assert.ok((await guarded.count()) > 0, `${path} shows its actions greyed out`);
      assert.equal(await p.locator('button[data-perm]:enabled').count(), 0, `${path} has no enabled guarded action`);
    }
    await c.shot(p, '08-plain-accounts');
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  it('changes the password, signs out, and signs in with the new one', async () => {
    await c.data('POST', '/sys/accounts', { body: { username: 'pwduser' } });
    const p = await c.newPage();
    await c.signInPage(p, 'pwduser', 'pwduser');
    await p.getByRole('link', { name: '修改密码' }).click();
    await p.fill('input[name=oldPassword]', 'pwduser');
    await p.fill('input[name=newPassword]', 'short');
    await p.fill('input[name=again]', 'short');
    await p.getByRole('button', { name: '保存' }).click();
    await p.getByRole('alert').filter({ hasText: '至少 8 个字符' }).waitFor();
    await p.fill('input[name=newPassword]', 'a-longer-secret');
    await p.fill('input[name=again]', 'a-longer-secret');
    await p.getByRole('button', { name: '保存' }).click();
    await p.locator('.toast-ok', { hasText: '密码已修改' }).waitFor();
    await p.getByRole('button', { name: '退出' }).click();
    await p.locator('form[aria-label=登录]').waitFor();
    assert.equal(await p.evaluate(() => sessionStorage.length), 0, 'signing out forgets the token');
    await c.signInPage(p, 'pwduser', 'a-longer-secret');
    await p.context().close();
  });

  it('a token error returns to the sign-in page', async () => {
    const p = await c.newPage();
    await c.signInPage(p, c.admin.username, c.admin.password);
    await p.evaluate(() => {
      const s = JSON.parse(sessionStorage.getItem('quillon.session'));
      s.token = s.token.slice(0, -4) + 'AAAA';
      sessionStorage.setItem('quillon.session', JSON.stringify(s));
    });
    await p.goto(c.url + '/#/sys/accounts');
    await p.reload();
    await p.locator('form[aria-label=登录]').waitFor();
    await p.getByText('登录已失效').waitFor();
    await p.context().close();
  });
});
