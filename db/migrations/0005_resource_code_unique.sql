-- 0.1.1: one resource per permission code (the unique key uk_code on t_sys_resource.code, which
-- db/schema.sql has always had but a database made otherwise may lack). Codes held by more than
-- one resource are made unique first, so the key can be added and nothing is lost: the oldest
-- resource (lowest id) keeps the code, each other one becomes `<code>#<id>` (the code shortened
-- to fit 255 characters if need be) and keeps its place, its roles and everything else. Those
-- renamed grant no route any more; give the roles the right resource again, or delete them.
-- Safe to run again: without duplicates the update changes nothing, and the key is added only
-- where it is missing.
SET NAMES utf8mb4;

DROP TEMPORARY TABLE IF EXISTS `tmp_code_keeper`;
CREATE TEMPORARY TABLE `tmp_code_keeper` (
  `code` VARCHAR(255)    NOT NULL,
  `id`   BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (`code`)
) ENGINE=MEMORY DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Grouped in the column's own collation, so codes that the key takes for one are one group.
INSERT INTO `tmp_code_keeper` (code, id)
SELECT MIN(code), MIN(id) FROM t_sys_resource GROUP BY code HAVING COUNT(*) > 1;

UPDATE t_sys_resource r
JOIN `tmp_code_keeper` k ON k.code = r.code AND r.id <> k.id
SET r.code = CONCAT(LEFT(r.code, 254 - CHAR_LENGTH(r.id)), '#', r.id);

DROP TEMPORARY TABLE `tmp_code_keeper`;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.STATISTICS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_resource' AND INDEX_NAME = 'uk_code') = 0,
              'ALTER TABLE `t_sys_resource` ADD UNIQUE KEY `uk_code` (`code`)', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
