// Managed databases and their SQL editor (/api/dbs).
import { api, getPage, path, type PageQuery } from './client';
import type { DbRow, DbSql, MetadataRows, SqlResult, TableHints } from './types.gen';

export interface DbFilter extends PageQuery {
  projectId?: number;
  envId?: number;
  database?: string;
}

// The edit form's fields; keepPassword asks the server to keep the stored password.
export interface DbSave {
  id: number;
  name: string;
  type: string;
  host: string;
  port: number;
  username: string;
  password: string;
  database: string;
  projectId: number;
  envId: number;
  project: string;
  env: string;
  keepPassword?: boolean;
}

export const dbs = {
  list: (q: DbFilter) => getPage<DbRow>('/dbs', { ...q }),
  save: (body: DbSave) => api.post<null>('/dbs', body),
  remove: (id: number) => api.del<null>(path`/dbs/${id}`),
  execSql: (dbId: number, sql: string) => api.get<SqlResult>(path`/dbs/${dbId}/exec-sql`, { sql }),
  tables: (dbId: number) => api.get<MetadataRows | null>(path`/dbs/${dbId}/t-metadata`),
  columns: (dbId: number, tableName: string) => api.get<MetadataRows | null>(path`/dbs/${dbId}/c-metadata`, { tableName }),
  hints: (dbId: number) => api.get<TableHints | null>(path`/dbs/${dbId}/hint-tables`),
  // The editor keeps one SQL text per database, of type 1.
  saveSql: (dbId: number, sql: string) => api.post<null>(path`/dbs/${dbId}/sql`, { sql, type: 1 }),
  savedSql: (dbId: number) => api.get<DbSql | null>(path`/dbs/${dbId}/sql`),
};
