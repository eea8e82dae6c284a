// Roles and the resources they grant (/api/sys/roles).
import { api, getPage, path, type PageQuery } from './client';
import type { IdList, Role } from './types.gen';

export const roles = {
  list: (q: PageQuery) => getPage<Role>('/sys/roles', { ...q }),
  save: (body: { id: number; name: string; code: string; remark: string; status: number }) => api.post<null>('/sys/roles', body),
  remove: (id: number) => api.del<null>(path`/sys/roles/${id}`),
  resourceIds: (id: number) => api.get<IdList>(path`/sys/roles/${id}/resourceIds`),
  // `resourceIds`: the ids joined by commas.
  saveResources: (id: number, resourceIds: string) => api.post<null>(path`/sys/roles/${id}/resources`, { id, resourceIds }),
};
