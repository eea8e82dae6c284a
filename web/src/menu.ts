// The menu comes from the resource tree answered at sign-in; each menu resource's `meta` names
// the page (its routeName), which maps to one of this console's hash routes.
import type { MenuNode } from './session';

const pageOfRoute: Record<string, string> = {
  AccountList: '/sys/accounts',
  RoleList: '/sys/roles',
  ResourceList: '/sys/resources',
  ProjectList: '/projects',
  MachineList: '/machines',
  DbList: '/dbs',
  SqlExec: '/sql',
  RedisList: '/redis',
  DataOperation: '/redis/data',
};

export interface MenuEntry {
  id: number;
  name: string;
  path?: string;
  children: MenuEntry[];
}

function routeName(meta: string): string {
  try {
    const m = JSON.parse(meta);
    return m && typeof m.routeName === 'string' ? m.routeName : '';
  } catch {
    return '';
  }
}

export function menuEntries(nodes: MenuNode[] | null): MenuEntry[] {
  return (nodes ?? []).map((n) => ({
    id: n.id,
    name: n.name,
    path: pageOfRoute[routeName(n.meta)],
    children: menuEntries(n.children),
  }));
}

// Every page path the menu offers, so the home page can link to them.
export function menuPages(entries: MenuEntry[], out: MenuEntry[] = []): MenuEntry[] {
  for (const e of entries) {
    if (e.path) out.push(e);
    menuPages(e.children, out);
  }
  return out;
}
