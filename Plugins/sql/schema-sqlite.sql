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
