-- Console database schema. Load into an empty database before the first start; every
-- statement is guarded, so loading it again changes nothing.
--
-- Conventions: ids are BIGINT UNSIGNED AUTO_INCREMENT; time columns are nullable DATETIME;
-- other columns are NOT NULL (with a zero default where MySQL allows one; TEXT columns have
-- none there), because the server always writes every column on insert.
-- Stored credentials of machines, databases and Redis servers are encrypted texts (prefix plus
-- base64), hence TEXT; account passwords are KDF texts, hence VARCHAR(255).
-- The collation is fixed so that lookups by user name and resource code behave the same on
-- every server, whatever its default.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `t_sys_account` (
  `id`              BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time`     DATETIME        NULL DEFAULT NULL,
  `creator_id`      BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`         VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time`     DATETIME        NULL DEFAULT NULL,
  `modifier_id`     BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`        VARCHAR(255)    NOT NULL DEFAULT '',
  `username`        VARCHAR(255)    NOT NULL DEFAULT '',
  `password`        VARCHAR(255)    NOT NULL DEFAULT '',
  `status`          TINYINT         NOT NULL DEFAULT 0,
  `last_login_time` DATETIME        NULL DEFAULT NULL,
  -- 1: the password was given (a new account, --create-admin); the account must set its own
  -- before anything else
  `must_change_password` TINYINT  NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_sys_role` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `status`      INT             NOT NULL DEFAULT 0,
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `remark`      VARCHAR(1024)   NOT NULL DEFAULT '',
  `code`        VARCHAR(255)    NOT NULL DEFAULT '',
  `type`        INT             NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_code` (`code`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_sys_resource` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  -- signed: an update writes any non-zero parent id it is given without looking it up
  `pid`         BIGINT          NOT NULL DEFAULT 0,
  `type`        TINYINT         NOT NULL DEFAULT 0,
  `status`      TINYINT         NOT NULL DEFAULT 0,
  `code`        VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `weight`      INT             NOT NULL DEFAULT 0,
  `meta`        TEXT            NOT NULL,
  PRIMARY KEY (`id`),
  -- A code names one right: never two resources with it, and it is fixed once created.
  UNIQUE KEY `uk_code` (`code`),
  KEY `idx_pid` (`pid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One link per pair: the assignment operations add only missing links, and two simultaneous
-- assignments of the same link store it once.
CREATE TABLE IF NOT EXISTS `t_sys_role_resource` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `role_id`     BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `resource_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_role_resource` (`role_id`, `resource_id`),
  KEY `idx_resource_id` (`resource_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_sys_account_role` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `account_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `role_id`     BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_account_role` (`account_id`, `role_id`),
  KEY `idx_role_id` (`role_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_project` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `remark`      VARCHAR(1024)   NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- One project per name (the name is fixed after creation).
  UNIQUE KEY `uk_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_project_env` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `project_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `remark`      VARCHAR(1024)   NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_project_id` (`project_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_project_member` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `account_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `username`    VARCHAR(255)    NOT NULL DEFAULT '',
  `project_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  -- One row per member: two simultaneous adds of the same account cannot both land.
  UNIQUE KEY `uk_project_account` (`project_id`, `account_id`),
  KEY `idx_account_id` (`account_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_machine` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `ip`          VARCHAR(255)    NOT NULL DEFAULT '',
  `username`    VARCHAR(255)    NOT NULL DEFAULT '',
  `password`    TEXT            NOT NULL,
  `port`        INT             NOT NULL DEFAULT 0,
  -- 0: no project (every account with the machine codes sees it); else only that project's
  -- members and the holders of project:all
  `project_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  -- One row per machine (ip, port and user name): two simultaneous saves cannot both land.
  UNIQUE KEY `uk_ip_port_username` (`ip`, `port`, `username`),
  KEY `idx_project_id` (`project_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_machine_file` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `machine_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type`        INT             NOT NULL DEFAULT 0,
  `path`        TEXT            NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_machine_script` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `machine_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type`        INT             NOT NULL DEFAULT 0,
  `description` VARCHAR(1024)   NOT NULL DEFAULT '',
  `params`      TEXT            NOT NULL,
  `script`      MEDIUMTEXT      NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_db` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `name`        VARCHAR(255)    NOT NULL DEFAULT '',
  `type`        VARCHAR(32)     NOT NULL DEFAULT '',
  `host`        VARCHAR(255)    NOT NULL DEFAULT '',
  `port`        INT             NOT NULL DEFAULT 0,
  `network`     VARCHAR(32)     NOT NULL DEFAULT '',
  `username`    VARCHAR(255)    NOT NULL DEFAULT '',
  `password`    TEXT            NOT NULL,
  -- a reserved word: every statement must quote this column
  `database`    VARCHAR(255)    NOT NULL DEFAULT '',
  `project_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `project`     VARCHAR(255)    NOT NULL DEFAULT '',
  `env_id`      BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `env`         VARCHAR(255)    NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- One record per database (host, port and database name), as the save's check has it.
  UNIQUE KEY `uk_host_port_database` (`host`, `port`, `database`),
  KEY `idx_project_env` (`project_id`, `env_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_db_sql` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `db_id`       BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type`        INT             NOT NULL DEFAULT 0,
  -- a reserved word: every statement must quote this column
  `sql`         MEDIUMTEXT      NOT NULL,
  PRIMARY KEY (`id`),
  -- One saved text per database, account and type.
  UNIQUE KEY `uk_db_creator_type` (`db_id`, `creator_id`, `type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `t_redis` (
  `id`          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `creator_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator`     VARCHAR(255)    NOT NULL DEFAULT '',
  `update_time` DATETIME        NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier`    VARCHAR(255)    NOT NULL DEFAULT '',
  `host`        VARCHAR(255)    NOT NULL DEFAULT '',
  `password`    TEXT            NOT NULL,
  `db`          INT             NOT NULL DEFAULT 0,
  `project_id`  BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `project`     VARCHAR(255)    NOT NULL DEFAULT '',
  `env_id`      BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `env`         VARCHAR(255)    NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  -- One record per server and database number, as the save's check has it.
  UNIQUE KEY `uk_host_db` (`host`, `db`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row (id 1): a fixed text sealed with the key of the stored credentials (crypto.key, or the
-- key derived from jwt.key), written at the first start. A start with another key cannot open it
-- and refuses, instead of serving every stored password as unreadable.
CREATE TABLE IF NOT EXISTS `t_crypto_check` (
  `id`          BIGINT UNSIGNED NOT NULL,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `sealed`      TEXT            NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
