// Machines, their status, registered files and scripts (/api/machines).
import { api, download, getPage, path, upload, type PageQuery } from './client';
import type { DirEntry, MachineFile, MachineRow, MachineScript, Top } from './types.gen';

export interface MachineSave {
  id: number;
  name: string;
  ip: string;
  port: number;
  username: string;
  password: string;
  projectId: number;
  keepPassword?: boolean;
}

export interface MachineFileSave {
  id: number;
  name: string;
  path: string;
  type: number;
  machineId: number;
}

export interface MachineScriptSave {
  id: number;
  name: string;
  description: string;
  type: number;
  machineId: number;
  script: string;
  params: string;
}

export const machines = {
  list: (q: PageQuery) => getPage<MachineRow>('/machines', { ...q }),
  save: (body: MachineSave) => api.post<null>('/machines', body),
  remove: (id: number) => api.del<null>(path`/machines/delete/${id}`),
  top: (machineId: number) => api.get<Top>(path`/machines/${machineId}/top`),
};

// The files of one registered entry (a directory or a file) of a machine.
export function entryFiles(machineId: number, fileId: number) {
  const base = path`/machines/${machineId}/files/${fileId}`;
  return {
    readDir: (dir: string) => api.get<DirEntry[] | null>(`${base}/read-dir`, { path: dir }),
    read: (file: string) => api.get<string>(`${base}/read`, { path: file }),
    download: (file: string, filename: string) => download(`${base}/read`, { path: file, type: 1 }, filename),
    write: (file: string, content: string) => api.post<null>(`${base}/write`, { id: fileId, path: file, content }),
    upload: (form: FormData, onProgress: (fraction: number) => void) => upload(`${base}/upload`, form, onProgress),
    remove: (file: string) => api.del<null>(`${base}/remove`, { path: file }),
  };
}
export type EntryFiles = ReturnType<typeof entryFiles>;

export const machineFiles = {
  list: (machineId: number, q: PageQuery) => getPage<MachineFile>(path`/machines/${machineId}/files`, { ...q }),
  save: (machineId: number, body: MachineFileSave) => api.post<null>(path`/machines/${machineId}/files`, body),
  remove: (machineId: number, fileId: number) => api.del<null>(path`/machines/${machineId}/files/${fileId}`),
};

export const machineScripts = {
  list: (machineId: number, q: PageQuery) => getPage<MachineScript>(path`/machines/${machineId}/scripts`, { ...q }),
  save: (machineId: number, body: MachineScriptSave) => api.post<null>(path`/machines/${machineId}/scripts`, body),
  remove: (machineId: number, scriptId: number) => api.del<null>(path`/machines/${machineId}/scripts/${scriptId}`),
  // The script's output; `params` is the JSON text of the parameter values.
  run: (machineId: number, scriptId: number, params?: string) =>
    api.get<string | null>(path`/machines/${machineId}/scripts/${scriptId}/run`, params === undefined ? undefined : { params }),
};
