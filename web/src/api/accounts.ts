// Account administration (/api/sys/accounts).
import { api, getPage, path, type PageQuery } from './client';
import type { AccountRow, IdList, ResourceTree } from './types.gen';

export const accounts = {
  list: (q: PageQuery & { username?: string }) => getPage<AccountRow>('/sys/accounts', { ...q }),
  // The new account's first password is its user name.
  create: (username: string) => api.post<null>('/sys/accounts', { username }),
  changeStatus: (id: number, status: number) => api.put<null>(path`/sys/accounts/change-status/${id}/${status}`),
  remove: (id: number) => api.del<null>(path`/sys/accounts/${id}`),
  roleIds: (id: number) => api.get<IdList>(path`/sys/accounts/${id}/roleIds`),
  // `roleIds`: the ids joined by commas.
  saveRoles: (id: number, roleIds: string) => api.post<null>('/sys/accounts/roles', { id, roleIds }),
  resources: (id: number) => api.get<ResourceTree>(path`/sys/accounts/${id}/resources`),
};
