import { menuEntries, menuPages } from '../menu';
import { href } from '../router';
import { session } from '../session';

export function HomePage() {
  const s = session.value!;
  const pages = menuPages(menuEntries(s.menus));
  // Every account may see its own projects, with or without the menu entry.
  const projects = !pages.some((p) => p.path === '/projects');
  return (
    <div class="home">
      <h1>你好，{s.username}</h1>
      {pages.length === 0 && <p class="muted">这个账号还没有可用的页面，请联系管理员分配角色。</p>}
      <div class="cards">
        {pages.map((p) => (
          <a class="card" href={href(p.path!)} key={p.id}>
            {p.name}
          </a>
        ))}
        {projects && (
          <a class="card" href={href('/projects')}>
            我的项目
          </a>
        )}
      </div>
      <p class="muted">拥有 {s.permissions?.length ?? 0} 项操作权限。</p>
    </div>
  );
}
