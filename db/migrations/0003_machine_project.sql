-- Machines may belong to a project (t_machine.project_id, 0: none): a machine with a project is
-- seen and used only by that project's members and the holders of project:all. Existing machines
-- get 0 and stay as they were.
SET NAMES utf8mb4;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.COLUMNS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_machine' AND COLUMN_NAME = 'project_id') = 0,
              'ALTER TABLE `t_machine` ADD COLUMN `project_id` BIGINT UNSIGNED NOT NULL DEFAULT 0 AFTER `port`', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_machine' AND INDEX_NAME = 'idx_project_id') = 0,
              'ALTER TABLE `t_machine` ADD KEY `idx_project_id` (`project_id`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
