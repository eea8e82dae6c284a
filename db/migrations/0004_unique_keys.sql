-- 0.1.1: unique keys where a row must be unique, so that simultaneous saves of the same thing
-- store it once: role-resource and account-role links (one per pair), projects (one per name),
-- managed databases (one per host, port and database name), Redis records (one per address and
-- database number) and saved SQL texts (one per database, account and type). Each replaces the
-- plain index it starts with.
--
-- A database that already holds duplicates keeps its oldest row (the lowest id) as it is:
-- - duplicate links, and saved SQL texts never read (the oldest is the one shown), are deleted;
-- - other duplicate rows are kept, their name (and, for databases and Redis records, their host,
--   so the row no longer reaches the server the oldest one does) ending in " #<id>": edit or
--   delete them afterwards.
-- Safe to run again: a second run finds no duplicates and every key in place.
SET NAMES utf8mb4;

-- Links and saved texts: the oldest of each kind stays.
DELETE a FROM `t_sys_role_resource` a
  JOIN `t_sys_role_resource` b ON b.role_id = a.role_id AND b.resource_id = a.resource_id AND b.id < a.id;
DELETE a FROM `t_sys_account_role` a
  JOIN `t_sys_account_role` b ON b.account_id = a.account_id AND b.role_id = a.role_id AND b.id < a.id;
DELETE a FROM `t_db_sql` a
  JOIN `t_db_sql` b ON b.db_id = a.db_id AND b.creator_id = a.creator_id AND b.type = a.type AND b.id < a.id;

-- Entity rows: renamed, cut so that the text with its " #<id>" fits the column.
UPDATE `t_project` a
  JOIN `t_project` b ON b.name = a.name AND b.id < a.id
  SET a.name = CONCAT(LEFT(a.name, 255 - CHAR_LENGTH(CONCAT(' #', a.id))), ' #', a.id);
UPDATE `t_db` a
  JOIN `t_db` b ON b.host = a.host AND b.port = a.port AND b.`database` = a.`database` AND b.id < a.id
  SET a.host = CONCAT(LEFT(a.host, 255 - CHAR_LENGTH(CONCAT(' #', a.id))), ' #', a.id),
      a.name = CONCAT(LEFT(a.name, 255 - CHAR_LENGTH(CONCAT(' #', a.id))), ' #', a.id);
UPDATE `t_redis` a
  JOIN `t_redis` b ON b.host = a.host AND b.db = a.db AND b.id < a.id
  SET a.host = CONCAT(LEFT(a.host, 255 - CHAR_LENGTH(CONCAT(' #', a.id))), ' #', a.id);

-- The keys, each replacing the plain index that covered its first columns.
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_role_resource' AND INDEX_NAME = 'uk_role_resource') = 0,
              'ALTER TABLE `t_sys_role_resource` ADD UNIQUE KEY `uk_role_resource` (`role_id`, `resource_id`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_role_resource' AND INDEX_NAME = 'idx_role_id') > 0,
              'ALTER TABLE `t_sys_role_resource` DROP KEY `idx_role_id`', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_account_role' AND INDEX_NAME = 'uk_account_role') = 0,
              'ALTER TABLE `t_sys_account_role` ADD UNIQUE KEY `uk_account_role` (`account_id`, `role_id`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_account_role' AND INDEX_NAME = 'idx_account_id') > 0,
              'ALTER TABLE `t_sys_account_role` DROP KEY `idx_account_id`', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_project' AND INDEX_NAME = 'uk_name') = 0,
              'ALTER TABLE `t_project` ADD UNIQUE KEY `uk_name` (`name`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_db' AND INDEX_NAME = 'uk_host_port_database') = 0,
              'ALTER TABLE `t_db` ADD UNIQUE KEY `uk_host_port_database` (`host`, `port`, `database`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_db_sql' AND INDEX_NAME = 'uk_db_creator_type') = 0,
              'ALTER TABLE `t_db_sql` ADD UNIQUE KEY `uk_db_creator_type` (`db_id`, `creator_id`, `type`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_db_sql' AND INDEX_NAME = 'idx_db_creator') > 0,
              'ALTER TABLE `t_db_sql` DROP KEY `idx_db_creator`', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_redis' AND INDEX_NAME = 'uk_host_db') = 0,
              'ALTER TABLE `t_redis` ADD UNIQUE KEY `uk_host_db` (`host`, `db`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_redis' AND INDEX_NAME = 'idx_host_db') > 0,
              'ALTER TABLE `t_redis` DROP KEY `idx_host_db`', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
