// Projects, their environments and members (/api/projects).
import { api, getPage, path, type PageQuery } from './client';
import type { Project, ProjectEnv, ProjectMember } from './types.gen';

export const projects = {
  list: (q: PageQuery) => getPage<Project>('/projects', { ...q }),
  // A new project has a name; an edit changes only the remark.
  save: (body: { id: number; remark: string } | { name: string; remark: string }) => api.post<null>('/projects', body),
  envs: (projectId: number) => api.get<ProjectEnv[] | null>(path`/projects/${projectId}/envs`),
  addEnv: (projectId: number, body: { name: string; remark: string; projectId: number }) =>
    api.post<null>(path`/projects/${projectId}/envs`, body),
  members: (projectId: number, q: PageQuery) => getPage<ProjectMember>(path`/projects/${projectId}/members`, { ...q }),
  addMember: (projectId: number, body: { accountId: number; username: string; projectId: number }) =>
    api.post<null>(path`/projects/${projectId}/members`, body),
  removeMember: (projectId: number, accountId: number) => api.del<null>(path`/projects/${projectId}/members/${accountId}`),
};
