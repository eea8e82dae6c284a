// Project and environment choice shared by the database and Redis pages: as a filter (0 = all)
// and in their forms (both required, names copied into the record). A form says so when there is
// nothing to choose yet, and where to make it.
import type { Page } from '../api/client';
import { projects as projectApi } from '../api/projects';
import type { DbRow, Project, ProjectEnv as Env, RedisRow } from '../api/types.gen';
import { href } from '../router';
import { Field, useLoad, type Loaded } from '../ui';

// The fields a database or Redis record keeps of its project and environment.
export type ProjectEnv = Pick<DbRow & RedisRow, 'projectId' | 'envId' | 'project' | 'env'>;

export const noProjectEnv: ProjectEnv = { projectId: 0, envId: 0, project: '', env: '' };

// A form's starting choice: the record's own, or none for a new one.
export const projectEnvOf = (r: ProjectEnv | null): ProjectEnv =>
  r ? { projectId: r.projectId, envId: r.envId, project: r.project, env: r.env } : noProjectEnv;

function useLists(projectId: number) {
  const projects = useLoad(() => projectApi.list({ pageNum: 1, pageSize: 500 }), []);
  const envs = useLoad(() => (projectId ? projectApi.envs(projectId) : Promise.resolve([])), [projectId]);
  return { projects, envs };
}

function Selects(props: {
  value: ProjectEnv;
  onChange: (v: ProjectEnv) => void;
  none: string;
  projects: Loaded<Page<Project>>;
  envs: Loaded<Env[] | null>;
}) {
  const pid = props.value.projectId;
  const projectList = props.projects.data?.list ?? [];
  const envList = props.envs.data ?? [];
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
        <option value={0}>{props.none}项目</option>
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
        <option value={0}>{props.none}环境</option>
        {envList.map((e) => (
          <option value={e.id} key={e.id}>
            {e.name}
          </option>
        ))}
      </select>
    </>
  );
}

// The filter of a list page: 0 chooses all.
export function ProjectEnvSelect(props: { value: ProjectEnv; onChange: (v: ProjectEnv) => void }) {
  const lists = useLists(props.value.projectId);
  return <Selects {...props} {...lists} none="全部" />;
}

// The required choice of a form, with a note when no project, or no environment of the chosen
// project, exists yet: both are made on the projects page.
export function ProjectEnvField(props: { value: ProjectEnv; onChange: (v: ProjectEnv) => void; error?: string }) {
  const lists = useLists(props.value.projectId);
  const noProject = lists.projects.data && lists.projects.data.list.length === 0;
  const noEnv = props.value.projectId > 0 && !lists.envs.loading && (lists.envs.data ?? []).length === 0;
  const projectsPage = (
    <a href={href('/projects')} data-testid="to-projects">
      项目页面
    </a>
  );
  return (
    <div class="form-span">
      <Field label="项目 / 环境" required error={props.error}>
        <span class="inline-form">
          <Selects {...props} {...lists} none="请选择" />
        </span>
      </Field>
      {noProject && (
        <div class="notice" data-testid="needs-project">
          还没有项目。数据库和 Redis 都登记在某个项目的某个环境下：请先到{projectsPage}新建项目并为它添加环境，再回来添加。
        </div>
      )}
      {!noProject && noEnv && (
        <div class="notice" data-testid="needs-project">
          项目「{props.value.project}」还没有环境：请先到{projectsPage}为它添加环境，或选择另一个项目。
        </div>
      )}
    </div>
  );
}
