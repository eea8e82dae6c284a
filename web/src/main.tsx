// The console's shell: sign-in when there is no session, the form that replaces a first password
// while the account has one, else the menu, the top bar and the page of the current hash route. A
// page whose list needs a code the account lacks says so instead of calling the server (a pasted
// link, an account whose role has the menu but not the code). The terminal and SQL pages load on
// demand.
import { render } from 'preact';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { signOutEverywhere } from './api/auth';
import { menuEntries, menuPages, type MenuEntry } from './menu';
import { AccountsPage } from './pages/accounts';
import { DbsPage } from './pages/dbs';
import { HomePage } from './pages/home';
import { LoginPage } from './pages/login';
import { MachinePage, MachinesPage } from './pages/machines';
import { FirstPasswordPage, PasswordPage } from './pages/password';
import { ProjectsPage } from './pages/projects';
import { RedisDataPage, RedisPage } from './pages/redis';
import { ResourcesPage } from './pages/resources';
import { RolesPage } from './pages/roles';
import { href, route } from './router';
import { session } from './session';
import { ConfirmHost, Guard, Toasts } from './ui';

// A page in a chunk of its own, fetched the first time it is shown.
function lazy<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  return function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | null>(() => loaded);
    const [error, setError] = useState('');
    useEffect(() => {
      if (!C)
        load().then(
          (c) => setC(() => (loaded = c)),
          () => setError('页面加载失败，请刷新重试'),
        );
    }, []);
    if (error) return <div class="error-box">{error}</div>;
    return C ? <C {...props} /> : <div class="muted pad">加载中…</div>;
  };
}

const SqlPage = lazy(() => import('./pages/sql').then((m) => m.SqlPage));

function Page() {
  const r = route.value;
  const [a, b] = r.parts;
  switch (a) {
    case undefined:
      return <HomePage />;
    case 'password':
      return <PasswordPage />;
    case 'sys':
      if (b === 'accounts') return <Guard perm="account:list" what="账号"><AccountsPage /></Guard>;
      if (b === 'roles') return <Guard perm="role:list" what="角色"><RolesPage /></Guard>;
      if (b === 'resources') return <Guard perm="resource:list" what="资源"><ResourcesPage /></Guard>;
      break;
    case 'projects':
      // Open to every account: it lists the account's own projects.
      return <ProjectsPage />;
    case 'machines':
      // A machine's page guards each of its tabs.
      return b ? <MachinePage id={Number(b)} /> : <Guard perm="machine:list" what="机器"><MachinesPage /></Guard>;
    case 'dbs':
      return <Guard perm="db:list" what="数据库"><DbsPage /></Guard>;
    case 'sql':
      return <Guard perm="db:list" what="数据库"><SqlPage /></Guard>;
    case 'redis':
      return <Guard perm="redis:list" what="Redis">{b === 'data' ? <RedisDataPage /> : <RedisPage />}</Guard>;
  }
  return (
    <div class="empty-state">
      <p>没有这个页面：{r.path}</p>
      <a href="#/">回到首页</a>
    </div>
  );
}

// The menu entry of the current page: the longest path that the current one equals or extends.
function currentEntry(entries: MenuEntry[], path: string): string {
  let best = '';
  for (const e of menuPages(entries)) {
    const p = e.path!;
    if ((path === p || path.startsWith(p + '/')) && p.length > best.length) best = p;
  }
  return best;
}

function MenuTree({ entries, current }: { entries: MenuEntry[]; current: string }) {
  return (
    <ul class="menu">
      {entries.map((e) => (
        <li key={e.id}>
          {e.path ? (
            <a href={href(e.path)} class={'menu-link' + (current === e.path ? ' menu-on' : '')} aria-current={current === e.path ? 'page' : undefined}>
              {e.name}
            </a>
          ) : e.children.length > 0 ? (
            <span class="menu-group">{e.name}</span>
          ) : (
            <span class="menu-link menu-unknown" title="这个菜单没有对应的页面">
              {e.name}
            </span>
          )}
          {e.children.length > 0 && <MenuTree entries={e.children} current={current} />}
        </li>
      ))}
    </ul>
  );
}

function SignOutButton() {
  const [busy, setBusy] = useState(false);
  return (
    <button
      class="btn btn-small"
      disabled={busy}
      onClick={() => {
        setBusy(true);
        void signOutEverywhere();
      }}
    >
      {busy ? '正在退出…' : '退出'}
    </button>
  );
}

function Shell() {
  const s = session.value!;
  const entries = menuEntries(s.menus);
  const path = route.value.path;
  // The SQL editor and terminals want the whole width.
  const wide = path === '/sql' || path.startsWith('/machines/');
  return (
    <div class="shell">
      <nav class="side" aria-label="菜单">
        <a class="brand" href="#/">
          Quillon
        </a>
        {entries.length === 0 ? <p class="side-note">这个账号没有可用的菜单</p> : <MenuTree entries={entries} current={currentEntry(entries, path)} />}
      </nav>
      <div class="main">
        <header class="top">
          <span class="top-title">{titleOf(menuPages(entries), path)}</span>
          <span class="top-user" data-testid="current-user">
            {s.username}
          </span>
          <a class="top-link" href="#/password">
            修改密码
          </a>
          <SignOutButton />
        </header>
        <main class={'content' + (wide ? ' content-wide' : '')}>
          <Page />
        </main>
      </div>
    </div>
  );
}

// Titles of pages reached without a menu entry (a link, or an account without that menu).
const fallbackTitles: [string, string][] = [
  ['/password', '修改密码'],
  ['/sys/accounts', '账号管理'],
  ['/sys/roles', '角色管理'],
  ['/sys/resources', '资源管理'],
  ['/projects', '项目'],
  ['/machines', '机器'],
  ['/dbs', '数据库'],
  ['/sql', 'SQL 查询'],
  ['/redis/data', 'Redis 数据'],
  ['/redis', 'Redis'],
];

function titleOf(pages: MenuEntry[], path: string): string {
  const hit = pages.find((p) => p.path === path) ?? pages.find((p) => path.startsWith(p.path + '/'));
  if (hit) return hit.name;
  if (path === '/') return '首页';
  return fallbackTitles.find(([p]) => path === p || path.startsWith(p + '/'))?.[1] ?? '';
}

function App() {
  return (
    <>
      {!session.value ? <LoginPage /> : session.value.mustChangePassword ? <FirstPasswordPage /> : <Shell />}
      <ConfirmHost />
      <Toasts />
    </>
  );
}

render(<App />, document.getElementById('app')!);
