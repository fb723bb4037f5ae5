-- SPDX-License-Identifier: MIT
-- The default table of the SQL property store on SQLite: one row per
-- (user, realm, property).  The primary key is the index the default
-- lookup uses.
CREATE TABLE IF NOT EXISTS sasl_props (
    username TEXT NOT NULL,
    realm    TEXT NOT NULL,
    property TEXT NOT NULL,
    value    BLOB NOT NULL,
    PRIMARY KEY (username, realm, property)
);

-- Failed authentications shared by every server that uses the store
-- (throttle_shared): one row per failure of a key ("user:<name>" or
-- "client:<address>") at a time in seconds since the epoch; rows no rule
-- counts any more are dropped.  Only needed with throttle_shared; the
-- surrogate key is its primary key, as in schema-mariadb.sql (a key may
-- fail twice in one second).  upgrade-sqlite.sql gives a table made by an
-- earlier release this key.
CREATE TABLE IF NOT EXISTS sasl_throttle (
    id INTEGER PRIMARY KEY,
    k  TEXT    NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sasl_throttle_k ON sasl_throttle (k, at);
CREATE INDEX IF NOT EXISTS sasl_throttle_at ON sasl_throttle (at);
