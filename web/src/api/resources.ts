// Menu entries and permission codes (/api/sys/resources).
import { api, path } from './client';
import type { Resource, ResourceTree } from './types.gen';

export interface ResourceSave {
  id: number;
  pid: number;
  name: string;
  code: string;
  type: number;
  weight: number;
  meta: unknown;
}

export const resources = {
  tree: () => api.get<ResourceTree>('/sys/resources'),
  get: (id: number) => api.get<Resource | null>(path`/sys/resources/${id}`),
  save: (body: ResourceSave) => api.post<null>('/sys/resources', body),
  changeStatus: (id: number, status: number) => api.put<null>(path`/sys/resources/${id}/${status}`),
  remove: (id: number) => api.del<null>(path`/sys/resources/${id}`),
};
