-- db/seed.sql as released in 0.1.0 (with tests/package/schema-0.1.0.sql): the console database
-- the migration tests bring up to date.
-- Initial console data: the front-end's menus, every permission code the routes demand, and an
-- administrator role that grants all of them. Load after schema.sql. Rows are keyed by their
-- codes (resource codes are unique), so loading this again, or over a database that already
-- holds some of them, adds only what is missing and never changes an existing row.
--
-- Menus (type 1) carry the front-end's route data as compact JSON with sorted keys, the form
-- the server itself writes; permissions (type 2) hang under the menu whose page uses them and
-- have no front-end data ("null").
-- An account receives these rights once it holds the ADMIN role (account role assignment).

SET NAMES utf8mb4;

-- ---------------------------------------------------------------- top-level menus

INSERT IGNORE INTO t_sys_resource
  (pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier)
VALUES
  (0, 1, 1, 'sys',     '系统管理',    10, '{"component":"RouterParent","icon":"Setting","isKeepAlive":true,"routeName":"sys"}',       NOW(), 0, '', NOW(), 0, ''),
  (0, 1, 1, 'project', '项目管理',    20, '{"component":"RouterParent","icon":"Files","isKeepAlive":true,"routeName":"project"}',     NOW(), 0, '', NOW(), 0, ''),
  (0, 1, 1, 'machine', '机器管理',    30, '{"component":"RouterParent","icon":"Monitor","isKeepAlive":true,"routeName":"machine"}',   NOW(), 0, '', NOW(), 0, ''),
  (0, 1, 1, 'db',      '数据库管理',  40, '{"component":"RouterParent","icon":"Coin","isKeepAlive":true,"routeName":"db"}',           NOW(), 0, '', NOW(), 0, ''),
  (0, 1, 1, 'redis',   'Redis管理',   50, '{"component":"RouterParent","icon":"Histogram","isKeepAlive":true,"routeName":"redis"}',   NOW(), 0, '', NOW(), 0, '');

SET @sys     = (SELECT id FROM t_sys_resource WHERE code = 'sys');
SET @project = (SELECT id FROM t_sys_resource WHERE code = 'project');
SET @machine = (SELECT id FROM t_sys_resource WHERE code = 'machine');
SET @db      = (SELECT id FROM t_sys_resource WHERE code = 'db');
SET @redis   = (SELECT id FROM t_sys_resource WHERE code = 'redis');

-- ---------------------------------------------------------------- pages

INSERT IGNORE INTO t_sys_resource
  (pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier)
VALUES
  (@sys,     1, 1, 'account-manage',  '账号管理',   10, '{"component":"system/account/AccountList","icon":"User","isKeepAlive":true,"routeName":"AccountList"}',         NOW(), 0, '', NOW(), 0, ''),
  (@sys,     1, 1, 'role-manage',     '角色管理',   20, '{"component":"system/role/RoleList","icon":"Avatar","isKeepAlive":true,"routeName":"RoleList"}',                NOW(), 0, '', NOW(), 0, ''),
  (@sys,     1, 1, 'resource-manage', '资源管理',   30, '{"component":"system/resource/ResourceList","icon":"Menu","isKeepAlive":true,"routeName":"ResourceList"}',      NOW(), 0, '', NOW(), 0, ''),
  (@project, 1, 1, 'project-manage',  '项目列表',   10, '{"component":"ops/project/ProjectList","icon":"List","isKeepAlive":true,"routeName":"ProjectList"}',            NOW(), 0, '', NOW(), 0, ''),
  (@machine, 1, 1, 'machine-manage',  '机器列表',   10, '{"component":"ops/machine/MachineList","icon":"Monitor","isKeepAlive":true,"routeName":"MachineList"}',         NOW(), 0, '', NOW(), 0, ''),
  (@db,      1, 1, 'db-manage',       '数据库列表', 10, '{"component":"ops/db/DbList","icon":"Coin","isKeepAlive":true,"routeName":"DbList"}',                       NOW(), 0, '', NOW(), 0, ''),
  (@db,      1, 1, 'db-sql-exec',     'SQL查询',    20, '{"component":"ops/db/SqlExec","icon":"Search","isKeepAlive":true,"routeName":"SqlExec"}',                      NOW(), 0, '', NOW(), 0, ''),
  (@redis,   1, 1, 'redis-manage',    'Redis列表',  10, '{"component":"ops/redis/RedisList","icon":"Histogram","isKeepAlive":true,"routeName":"RedisList"}',          NOW(), 0, '', NOW(), 0, ''),
  (@redis,   1, 1, 'redis-data',      '数据操作',   20, '{"component":"ops/redis/DataOperation","icon":"Search","isKeepAlive":true,"routeName":"DataOperation"}',       NOW(), 0, '', NOW(), 0, '');

SET @account_page  = (SELECT id FROM t_sys_resource WHERE code = 'account-manage');
SET @role_page     = (SELECT id FROM t_sys_resource WHERE code = 'role-manage');
SET @resource_page = (SELECT id FROM t_sys_resource WHERE code = 'resource-manage');
SET @project_page  = (SELECT id FROM t_sys_resource WHERE code = 'project-manage');
SET @machine_page  = (SELECT id FROM t_sys_resource WHERE code = 'machine-manage');

-- ---------------------------------------------------------------- permission codes

INSERT IGNORE INTO t_sys_resource
  (pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier)
VALUES
  (@account_page,  2, 1, 'account:add',           '添加账号',     10, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@account_page,  2, 1, 'account:del',           '删除账号',     20, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@account_page,  2, 1, 'account:saveRoles',     '分配角色',     30, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@role_page,     2, 1, 'role:add',              '添加角色',     10, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@role_page,     2, 1, 'role:del',              '删除角色',     20, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@role_page,     2, 1, 'role:saveResources',    '分配资源',     30, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@resource_page, 2, 1, 'resource:add',          '保存资源',     10, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@resource_page, 2, 1, 'resource:changeStatus', '修改资源状态', 20, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@resource_page, 2, 1, 'resource:delete',       '删除资源',     30, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@project_page,  2, 1, 'project:save',          '保存项目',     10, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@project_page,  2, 1, 'project:env:save',      '保存环境',     20, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@project_page,  2, 1, 'project:member:add',    '添加成员',     30, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@project_page,  2, 1, 'project:member:del',    '删除成员',     40, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:terminal',      '终端',         10, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:file:add',      '添加文件配置', 20, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:file:del',      '删除文件配置', 30, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:file:write',    '写文件',       40, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:file:upload',   '上传文件',     50, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:file:rm',       '删除文件',     60, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:script:save',   '保存脚本',     70, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:script:del',    '删除脚本',     80, 'null', NOW(), 0, '', NOW(), 0, ''),
  (@machine_page,  2, 1, 'machine:script:run',    '执行脚本',     90, 'null', NOW(), 0, '', NOW(), 0, '');

-- ---------------------------------------------------------------- administrator role

-- Role codes carry no unique key, so the role is guarded by its code.
INSERT INTO t_sys_role
  (status, name, remark, code, type, create_time, creator_id, creator, update_time, modifier_id, modifier)
SELECT 1, '超级管理员', '拥有所有菜单和权限', 'ADMIN', 0, NOW(), 0, '', NOW(), 0, ''
FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM t_sys_role WHERE code = 'ADMIN');

SET @admin_role = (SELECT MIN(id) FROM t_sys_role WHERE code = 'ADMIN');

-- Every resource above, linked once.
INSERT INTO t_sys_role_resource (role_id, resource_id, create_time, creator_id, creator)
SELECT @admin_role, r.id, NOW(), 0, ''
FROM t_sys_resource r
WHERE r.code IN (
    'sys', 'project', 'machine', 'db', 'redis',
    'account-manage', 'role-manage', 'resource-manage', 'project-manage', 'machine-manage',
    'db-manage', 'db-sql-exec', 'redis-manage', 'redis-data',
    'account:add', 'account:del', 'account:saveRoles',
    'role:add', 'role:del', 'role:saveResources',
    'resource:add', 'resource:changeStatus', 'resource:delete',
    'project:save', 'project:env:save', 'project:member:add', 'project:member:del',
    'machine:terminal', 'machine:file:add', 'machine:file:del', 'machine:file:write',
    'machine:file:upload', 'machine:file:rm', 'machine:script:save', 'machine:script:del',
    'machine:script:run')
  AND @admin_role IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM t_sys_role_resource rr WHERE rr.role_id = @admin_role AND rr.resource_id = r.id);
