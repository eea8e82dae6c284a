// Managed Redis servers and their keys (/api/redis).
import { api, getPage, path, type PageQuery } from './client';
import type { KeyPage, RedisInfo, RedisRow } from './types.gen';

export interface RedisFilter extends PageQuery {
  projectId?: number;
  envId?: number;
}

export interface RedisSave {
  id: number;
  host: string;
  db: number;
  projectId: number;
  envId: number;
  project: string;
  env: string;
  password?: string;
  keepPassword?: boolean;
}

// The value routes by key type.
export type ValueKind = 'string-value' | 'hash-value' | 'set-value';

export const redis = {
  list: (q: RedisFilter) => getPage<RedisRow>('/redis', { ...q }),
  save: (body: RedisSave) => api.post<null>('/redis', body),
  remove: (id: number) => api.del<null>(path`/redis/${id}`),
  info: (id: number) => api.get<RedisInfo>(path`/redis/${id}/info`),
  scan: (id: number, cursor: number | string, count: number, match?: string) =>
    api.get<KeyPage>(path`/redis/${id}/scan/${cursor}/${count}`, { match }),
  removeKey: (id: number, key: string) => api.del<null>(path`/redis/${id}/key`, { key }),
  value: (id: number, kind: ValueKind, key: string) => api.get<unknown>(path`/redis/${id}/${kind}`, { key }),
  // `timed`: seconds to live, 0 for none.
  setString: (id: number, body: { key: string; value: string; timed: number }) => api.post<null>(path`/redis/${id}/string-value`, body),
};
