-- SPDX-License-Identifier: MIT
-- Gives a SQLite sasl_throttle table made by an earlier release (no
-- declared primary key) the surrogate primary key of schema-sqlite.sql,
-- keeping its rows.  SQLite cannot add a primary key to a table, so the
-- table is made anew in one transaction.  Running it again, or on a table
-- that already has the key, changes nothing but the ids.
BEGIN;
CREATE TABLE IF NOT EXISTS sasl_throttle (
    k  TEXT    NOT NULL,
    at INTEGER NOT NULL
);
DROP TABLE IF EXISTS sasl_throttle_upgrade;
CREATE TABLE sasl_throttle_upgrade (
    id INTEGER PRIMARY KEY,
    k  TEXT    NOT NULL,
    at INTEGER NOT NULL
);
INSERT INTO sasl_throttle_upgrade (k, at) SELECT k, at FROM sasl_throttle;
DROP TABLE sasl_throttle;
ALTER TABLE sasl_throttle_upgrade RENAME TO sasl_throttle;
CREATE INDEX sasl_throttle_k ON sasl_throttle (k, at);
CREATE INDEX sasl_throttle_at ON sasl_throttle (at);
COMMIT;
