// Project and environment choice shared by the database and Redis pages: as a filter (0 = all)
// and in their forms (both required, names copied into the record).
import { api, type Page } from '../api';
import { useLoad } from '../ui';
import type { Env, Project } from './projects';

export interface ProjectEnv {
  projectId: number;
  envId: number;
  project: string;
  env: string;
}

export const noProjectEnv: ProjectEnv = { projectId: 0, envId: 0, project: '', env: '' };

export function ProjectEnvSelect(props: { value: ProjectEnv; onChange: (v: ProjectEnv) => void; allowAll?: boolean }) {
  const projects = useLoad(() => api.get<Page<Project>>('/projects', { pageNum: 1, pageSize: 500 }), []);
  const pid = props.value.projectId;
  const envs = useLoad(() => (pid ? api.get<Env[] | null>(`/projects/${pid}/envs`) : Promise.resolve([])), [pid]);
  const projectList = projects.data?.list ?? [];
  const envList = envs.data ?? [];
  const none = props.allowAll ? '全部' : '请选择';
  return (
    <>
      <select
        name="projectId"
        aria-label="项目"
        value={pid}
        onChange={(e) => {
          const id = Number(e.currentTarget.value);
          const p = projectList.find((x) => x.id === id);
          props.onChange({ projectId: id, project: p?.name ?? '', envId: 0, env: '' });
        }}
      >
        <option value={0}>{none}项目</option>
        {projectList.map((p) => (
          <option value={p.id} key={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      <select
        name="envId"
        aria-label="环境"
        value={props.value.envId}
        disabled={!pid}
        onChange={(e) => {
          const id = Number(e.currentTarget.value);
          const env = envList.find((x) => x.id === id);
          props.onChange({ ...props.value, envId: id, env: env?.name ?? '' });
        }}
      >
        <option value={0}>{none}环境</option>
        {envList.map((e) => (
          <option value={e.id} key={e.id}>
            {e.name}
          </option>
        ))}
      </select>
    </>
  );
}
