-- 0.1.1: the check value of the credential key (see t_crypto_check in db/schema.sql). Until it
-- exists the server starts with a warning naming this file.
SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `t_crypto_check` (
  `id`          BIGINT UNSIGNED NOT NULL,
  `create_time` DATETIME        NULL DEFAULT NULL,
  `sealed`      TEXT            NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
