-- SPDX-License-Identifier: MIT
-- The default table of the SQL property store on MariaDB or MySQL: one row
-- per (user, realm, property), which is the primary key (replicated
-- clusters require one, and it is the index the default lookup uses).
-- Names are binary strings, so they match byte for byte (no letter-case
-- folding, no trailing-space padding); their lengths are bounded so the key
-- fits an InnoDB index.
CREATE TABLE IF NOT EXISTS sasl_props (
    username VARBINARY(1024) NOT NULL,
    realm    VARBINARY(1024) NOT NULL,
    property VARBINARY(255)  NOT NULL,
    value    MEDIUMBLOB      NOT NULL,
    PRIMARY KEY (username, realm, property)
) ENGINE=InnoDB;

-- Failed authentications shared by every server that uses the store
-- (throttle_shared): one row per failure of a key ("user:<name>" or
-- "client:<address>") at a time in seconds since the epoch; rows no rule
-- counts any more are dropped.  Only needed with throttle_shared; the
-- surrogate key gives a cluster its primary key.
CREATE TABLE IF NOT EXISTS sasl_throttle (
    id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    k  VARBINARY(1100) NOT NULL,
    at BIGINT          NOT NULL,
    PRIMARY KEY (id),
    KEY sasl_throttle_k (k, at),
    KEY sasl_throttle_at (at)
) ENGINE=InnoDB;
