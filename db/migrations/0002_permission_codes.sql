-- 0.1.1: the permission codes of the routes that until now needed only a token (machines,
-- databases, SQL, Redis, file reads, scripts, account/role/resource lists; see db/seed.sql).
-- Adds the missing ones as permissions under their pages, and gives each to every role that
-- holds its page, or the other resource named below, so that a role keeps what it could use
-- before; the administrator role (code ADMIN) gets every one. Safe to run again: a code that
-- exists already is neither added nor granted again.
SET NAMES utf8mb4;

DROP TEMPORARY TABLE IF EXISTS `tmp_new_codes`;
CREATE TEMPORARY TABLE `tmp_new_codes` (
  `code`   VARCHAR(255) NOT NULL,
  `page`   VARCHAR(255) NOT NULL,
  `name`   VARCHAR(255) NOT NULL,
  `weight` INT          NOT NULL,
  PRIMARY KEY (`code`)
) ENGINE=MEMORY DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT INTO `tmp_new_codes` (code, page, name, weight) VALUES
  ('account:list',        'account-manage',  '查看账号',    5),
  ('role:list',           'role-manage',     '查看角色',    5),
  ('resource:list',       'resource-manage', '查看资源',    5),
  ('project:all',         'project-manage',  '所有项目',   50),
  ('machine:list',        'machine-manage',  '查看机器',    1),
  ('machine:save',        'machine-manage',  '保存机器',    2),
  ('machine:del',         'machine-manage',  '删除机器',    3),
  ('machine:status',      'machine-manage',  '机器状态',    4),
  ('machine:file:list',   'machine-manage',  '查看文件',   15),
  ('machine:file:read',   'machine-manage',  '读文件',     35),
  ('machine:script:list', 'machine-manage',  '查看脚本',   65),
  ('db:list',             'db-manage',       '查看数据库', 10),
  ('db:save',             'db-manage',       '保存数据库', 20),
  ('db:del',              'db-manage',       '删除数据库', 30),
  ('db:sql:read',         'db-sql-exec',     '执行查询',   10),
  ('db:sql:write',        'db-sql-exec',     '执行写语句', 20),
  ('db:meta',             'db-sql-exec',     '查看表结构', 30),
  ('db:sql:saved',        'db-sql-exec',     '保存的SQL',  40),
  ('redis:list',          'redis-manage',    '查看Redis',  10),
  ('redis:save',          'redis-manage',    '保存Redis',  20),
  ('redis:del',           'redis-manage',    '删除Redis',  30),
  ('redis:data:read',     'redis-data',      '读取数据',   10),
  ('redis:data:write',    'redis-data',      '修改数据',   20);

-- Only the codes this database lacks are added and granted: a grant an administrator took away
-- since stays taken away when the migration runs again.
DELETE FROM `tmp_new_codes` WHERE code IN (SELECT code FROM t_sys_resource);

-- A page removed since the seed leaves its codes at the top of the tree, still grantable.
INSERT IGNORE INTO t_sys_resource
  (pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier)
SELECT COALESCE((SELECT p.id FROM t_sys_resource p WHERE p.code = c.page), 0), 2, 1, c.code, c.name, c.weight, 'null',
       NOW(), 0, '', NOW(), 0, ''
FROM `tmp_new_codes` c;

-- Who gets each code: the roles holding its page, and those holding a resource whose page calls
-- the code's route (the SQL page lists the databases, the Redis data page the Redis servers,
-- assigning roles lists the roles, assigning resources the resource tree, adding a project
-- member looks the account up). Until now every account used the targets of every project, so
-- a role holding a target page keeps that through project:all; take it away where a role
-- should see only its members' projects.
DROP TEMPORARY TABLE IF EXISTS `tmp_code_holders`;
CREATE TEMPORARY TABLE `tmp_code_holders` (
  `code`   VARCHAR(255) NOT NULL,
  `holder` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`code`, `holder`)
) ENGINE=MEMORY DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT INTO `tmp_code_holders` (code, holder)
SELECT code, page FROM `tmp_new_codes`;
INSERT INTO `tmp_code_holders` (code, holder) VALUES
  ('db:list',       'db-sql-exec'),
  ('redis:list',    'redis-data'),
  ('role:list',     'account:saveRoles'),
  ('resource:list', 'role:saveResources'),
  ('account:list',  'project:member:add'),
  ('project:all',   'machine-manage'),
  ('project:all',   'db-manage'),
  ('project:all',   'db-sql-exec'),
  ('project:all',   'redis-manage'),
  ('project:all',   'redis-data');
DELETE FROM `tmp_code_holders` WHERE code NOT IN (SELECT code FROM `tmp_new_codes`);

INSERT INTO t_sys_role_resource (role_id, resource_id, create_time, creator_id, creator)
SELECT DISTINCT held.role_id, r.id, NOW(), 0, ''
FROM `tmp_code_holders` h
JOIN t_sys_resource holder ON holder.code = h.holder
JOIN t_sys_role_resource held ON held.resource_id = holder.id
JOIN t_sys_resource r ON r.code = h.code
WHERE NOT EXISTS (SELECT 1 FROM t_sys_role_resource x WHERE x.role_id = held.role_id AND x.resource_id = r.id);

SET @admin_role = (SELECT MIN(id) FROM t_sys_role WHERE code = 'ADMIN');

INSERT INTO t_sys_role_resource (role_id, resource_id, create_time, creator_id, creator)
SELECT @admin_role, r.id, NOW(), 0, ''
FROM `tmp_new_codes` c
JOIN t_sys_resource r ON r.code = c.code
WHERE @admin_role IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM t_sys_role_resource x WHERE x.role_id = @admin_role AND x.resource_id = r.id);

DROP TEMPORARY TABLE `tmp_code_holders`;
DROP TEMPORARY TABLE `tmp_new_codes`;
