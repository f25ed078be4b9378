-- A vault database as schema version 1 left it, with a little data: the tables
-- exactly as the first release created them, written out here (not produced by the
-- migration code), so a change to a released migration shows up as a failure to open
-- this database. Loaded with the back end's own client.
CREATE TABLE cv_schema_version (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO cv_schema_version (version, name) VALUES (1, 'servers and files');
CREATE TABLE cv_counters (name TEXT NOT NULL PRIMARY KEY, value BIGINT NOT NULL);
INSERT INTO cv_counters (name, value) VALUES ('server_id', 2);
INSERT INTO cv_counters (name, value) VALUES ('version_uid', 40);
CREATE TABLE cv_servers ( server_id INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, port INTEGER NOT NULL DEFAULT 0, address TEXT NOT NULL DEFAULT '');
INSERT INTO cv_servers (server_id, name, name_key) VALUES (1, 'Hub', 'hub');
INSERT INTO cv_servers (server_id, name, name_key, port) VALUES (2, 'Branch', 'branch', 3030);
CREATE TABLE cv_items ( item_id INTEGER NOT NULL, item_type INTEGER NOT NULL, latest_version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (item_id, item_type));
INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (100, 1, 2);
CREATE TABLE cv_versions ( item_id INTEGER NOT NULL, item_type INTEGER NOT NULL, version INTEGER NOT NULL, version_uid BIGINT NOT NULL DEFAULT 0, file_date DOUBLE PRECISION NOT NULL DEFAULT 0, stamp_date DOUBLE PRECISION NOT NULL DEFAULT 0, file_size BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (item_id, item_type, version));
INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_date, file_size) VALUES (100, 1, 1, 39, 44000.5, 10);
INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_date, file_size) VALUES (100, 1, 2, 40, 44001.5, 20);
CREATE TABLE cv_version_stamps ( item_id INTEGER NOT NULL, item_type INTEGER NOT NULL, version INTEGER NOT NULL, seq INTEGER NOT NULL, stamp_value BIGINT NOT NULL, stamp_number BIGINT NOT NULL, PRIMARY KEY (item_id, item_type, version, seq));
CREATE TABLE cv_holdings ( item_id INTEGER NOT NULL, item_type INTEGER NOT NULL, version INTEGER NOT NULL, server_id INTEGER NOT NULL, backup INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (item_id, item_type, version, server_id, backup));
INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (100, 1, 1, 1);
INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (100, 1, 2, 1);
INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (100, 1, 1, 2);
CREATE INDEX cv_holdings_by_server ON cv_holdings (server_id, item_type, item_id);
