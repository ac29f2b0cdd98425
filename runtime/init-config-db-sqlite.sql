-- Tables of the quarvo-logger configuration database, SQLite dialect.
-- Run at every start: each statement creates its table only when it is missing,
-- so running the script again on an existing database changes nothing.
-- The program cuts this text at every semicolon outside single quotes and runs
-- the pieces one by one, so comments here hold neither of the two.

CREATE TABLE IF NOT EXISTS "loggingNodes" (
  "json" TEXT NOT NULL,
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "server_id" INTEGER NOT NULL,
  "display_name" TEXT NOT NULL,
  "opc_node_id" TEXT NOT NULL,
  "node_id" INTEGER NOT NULL,
  "sampling_interval" REAL NULL,
  "publishing_interval" REAL NULL,
  "queue_size" INTEGER NOT NULL,
  "discard_oldest" INTEGER NOT NULL,
  "data_change_trigger" INTEGER NOT NULL,
  "deadband_type" INTEGER NOT NULL,
  "deadband_value" REAL NULL,
  "eu_range" REAL NULL,
  "active" INTEGER NOT NULL,
  "historizing" INTEGER NOT NULL,
  "readfrom" INTEGER NOT NULL,
  "readtype" INTEGER NOT NULL,
  "agentid" INTEGER NOT NULL,
  "routeid" INTEGER NOT NULL,
  "targetid" INTEGER NOT NULL,
  "group_id" INTEGER NOT NULL,
  "topic" TEXT NOT NULL,
  "tag" TEXT NOT NULL,
  "partition" INTEGER NOT NULL,
  "store_expanded_values" INTEGER NOT NULL,
  "member_filters" TEXT NOT NULL,
  "browse_name" TEXT NOT NULL,
  "browse_path" TEXT NOT NULL);

-- Listings read the variables of the configured servers in the order of their ids,
-- a page at a time, and count them: this index serves both without reading the table.
CREATE INDEX IF NOT EXISTS "loggingNodes_server_id_id" ON "loggingNodes" ("server_id", "id");

CREATE TABLE IF NOT EXISTS "servers" (
  "json" TEXT NOT NULL,
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL,
  "endpoint_url" TEXT NOT NULL,
  "timeout" INTEGER NOT NULL,
  "active" INTEGER NOT NULL,
  "security_mode" INTEGER NOT NULL,
  "modified_at" TEXT NULL,
  "modified_by" TEXT NOT NULL,
  "tag" TEXT NOT NULL,
  "nsm" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "instances" (
  "json" TEXT NOT NULL,
  "id" TEXT NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "web_protocol" TEXT NOT NULL,
  "web_host" TEXT NOT NULL,
  "web_host_resolved" TEXT NOT NULL,
  "web_port" INTEGER NOT NULL,
  "web_doc_root" TEXT NOT NULL,
  "web_ip_address" TEXT NOT NULL,
  "web_number_of_threads" INTEGER NOT NULL,
  "config_id" INTEGER NOT NULL,
  "tsdb_id" INTEGER NOT NULL,
  "state" INTEGER NOT NULL,
  "collector_enabled" INTEGER NOT NULL,
  "rest_enabled" INTEGER NOT NULL,
  "config_enabled" INTEGER NOT NULL,
  "app_log_level" INTEGER NOT NULL,
  "app_log_file_max_size" INTEGER NOT NULL,
  "app_log_file_max_number" INTEGER NOT NULL,
  "app_log_file_name" TEXT NOT NULL,
  "sdk_log_level" INTEGER NOT NULL,
  "sdk_log_file_max_size" INTEGER NOT NULL,
  "sdk_log_file_max_number" INTEGER NOT NULL,
  "sdk_log_file_name" TEXT NOT NULL,
  "sdk_io_threads" INTEGER NOT NULL,
  "sdk_timer_threads" INTEGER NOT NULL,
  "sdk_callback_threads" INTEGER NOT NULL,
  "sdk_pki_root_folder" TEXT NOT NULL,
  "sdk_self_signed_certificate" INTEGER NOT NULL,
  "link_to_db" TEXT NOT NULL,
  "link_to_grafana" TEXT NOT NULL,
  "start_time" TEXT NULL,
  "last_update_time" TEXT NULL,
  "stop_time" TEXT NULL,
  "modified_at" TEXT NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "configs" (
  "json" TEXT NOT NULL,
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL,
  "modified_at" TEXT NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "config_servers" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "config_id" INTEGER NOT NULL,
  "server_id" INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS "tsdbs" (
  "json" TEXT NOT NULL,
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "type" TEXT NOT NULL,
  "name" TEXT NOT NULL,
  "path" TEXT NOT NULL,
  "host" TEXT NOT NULL,
  "port" INTEGER NOT NULL,
  "user_name" TEXT NOT NULL,
  "password" TEXT NOT NULL,
  "init_script" TEXT NOT NULL,
  "connection_timeout" INTEGER NOT NULL,
  "use_secured_mode" INTEGER NOT NULL,
  "max_queue_size" INTEGER NOT NULL,
  "max_write_values" INTEGER NOT NULL,
  "max_read_values" INTEGER NOT NULL,
  "max_interval" INTEGER NOT NULL,
  "timeout" INTEGER NOT NULL,
  "topic_name_generation_mode" INTEGER NOT NULL,
  "key_name_generation_mode" INTEGER NOT NULL,
  "modified_at" TEXT NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "variable_groups" (
  "json" TEXT NOT NULL,
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "tag" TEXT NOT NULL,
  "publishing_interval" REAL NULL,
  "sampling_interval" REAL NULL,
  "queue_size" INTEGER NOT NULL,
  "discard_oldest" INTEGER NOT NULL,
  "deadband_type" INTEGER NOT NULL,
  "deadband_value" REAL NULL,
  "eu_range" REAL NULL,
  "active" INTEGER NOT NULL,
  "update_variables" INTEGER NOT NULL,
  "read_from" INTEGER NOT NULL,
  "read_type" INTEGER NOT NULL,
  "store_expanded_values" INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS "iam_users" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "code1" TEXT NOT NULL,
  "code2" TEXT NOT NULL,
  "active" INTEGER NOT NULL,
  "role" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "scripts" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "type" INTEGER NOT NULL,
  "name" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "code" TEXT NOT NULL,
  "json" TEXT NOT NULL,
  "modified_at" TEXT NULL,
  "modified_by" TEXT NOT NULL);
