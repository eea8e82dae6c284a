-- 0.1.1: t_sys_account.must_change_password, 1 for an account whose password was given to it (a
-- new account, whose first password is its user name; an administrator made by --create-admin):
-- it must set its own before anything else. Accounts already there keep 0; those still signing
-- in with their user name as password are asked for a new one all the same (the server tells
-- that at sign-in). Safe to run again: the column is added only where it is missing.
SET NAMES utf8mb4;

SET @ddl = IF((SELECT COUNT(*) FROM information_schema.COLUMNS
               WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_account' AND COLUMN_NAME = 'must_change_password') = 0,
              'ALTER TABLE `t_sys_account` ADD COLUMN `must_change_password` TINYINT NOT NULL DEFAULT 0', 'DO 0');
PREPARE s FROM @ddl;
EXECUTE s;
DEALLOCATE PREPARE s;
