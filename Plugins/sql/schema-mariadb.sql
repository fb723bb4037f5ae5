-- SPDX-License-Identifier: MIT
-- The default table of the SQL property store on MariaDB or MySQL: one row
-- per (user, realm, property).  Names are binary strings, so they match
-- byte for byte (no letter-case folding, no trailing-space padding); the
-- index serves the default lookup by user and realm.
CREATE TABLE IF NOT EXISTS sasl_props (
    username MEDIUMBLOB     NOT NULL,
    realm    MEDIUMBLOB     NOT NULL,
    property VARBINARY(255) NOT NULL,
    value    MEDIUMBLOB     NOT NULL,
    KEY sasl_props_user (username(191), realm(191), property)
) ENGINE=InnoDB;
