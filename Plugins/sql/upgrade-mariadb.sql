-- SPDX-License-Identifier: MIT
-- Gives a MariaDB/MySQL table made by an earlier release (MEDIUMBLOB names
-- and an index without uniqueness) the primary key of schema-mariadb.sql.
-- It fails, leaving the table as it was, while a (user, realm, property)
-- is stored twice or a user name or realm is longer than 1024 bytes; see
-- the SQL store's documentation for the queries that find those rows.
ALTER TABLE sasl_props
    MODIFY username VARBINARY(1024) NOT NULL,
    MODIFY realm    VARBINARY(1024) NOT NULL,
    DROP KEY sasl_props_user,
    ADD PRIMARY KEY (username, realm, property);
