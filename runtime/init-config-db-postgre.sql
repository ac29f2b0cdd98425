-- Tables of the quarvo-logger configuration database, PostgreSQL dialect.
-- Run at every start in one call: each statement creates its table only when it
-- is missing, so running the script again on an existing database changes nothing.

CREATE TABLE IF NOT EXISTS "loggingNodes" (
  "json" TEXT NOT NULL,
  "id" SERIAL NOT NULL PRIMARY KEY,
  "server_id" INTEGER NOT NULL,
  "display_name" TEXT NOT NULL,
  "opc_node_id" TEXT NOT NULL,
  "node_id" INTEGER NOT NULL,
  "sampling_interval" DOUBLE PRECISION NOT NULL,
  "publishing_interval" DOUBLE PRECISION NOT NULL,
  "queue_size" SMALLINT NOT NULL,
  "discard_oldest" BOOLEAN NOT NULL,
  "data_change_trigger" SMALLINT NOT NULL,
  "deadband_type" SMALLINT NOT NULL,
  "deadband_value" REAL NOT NULL,
  "eu_range" DOUBLE PRECISION NOT NULL,
  "active" BOOLEAN NOT NULL,
  "historizing" BOOLEAN NOT NULL,
  "readfrom" SMALLINT NOT NULL,
  "readtype" SMALLINT NOT NULL,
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
  "id" SERIAL NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "endpoint_url" TEXT NOT NULL,
  "timeout" INTEGER NOT NULL,
  "active" BOOLEAN NOT NULL,
  "security_mode" INTEGER NOT NULL,
  "modified_at" TIMESTAMP NULL,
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
  "web_port" SMALLINT NOT NULL,
  "web_doc_root" TEXT NOT NULL,
  "web_ip_address" TEXT NOT NULL,
  "web_number_of_threads" INTEGER NOT NULL,
  "config_id" INTEGER NOT NULL,
  "tsdb_id" INTEGER NOT NULL,
  "state" SMALLINT NOT NULL,
  "collector_enabled" BOOLEAN NOT NULL,
  "rest_enabled" BOOLEAN NOT NULL,
  "config_enabled" BOOLEAN NOT NULL,
  "app_log_level" SMALLINT NOT NULL,
  "app_log_file_max_size" INTEGER NOT NULL,
  "app_log_file_max_number" SMALLINT NOT NULL,
  "app_log_file_name" TEXT NOT NULL,
  "sdk_log_level" SMALLINT NOT NULL,
  "sdk_log_file_max_size" INTEGER NOT NULL,
  "sdk_log_file_max_number" SMALLINT NOT NULL,
  "sdk_log_file_name" TEXT NOT NULL,
  "sdk_io_threads" SMALLINT NOT NULL,
  "sdk_timer_threads" SMALLINT NOT NULL,
  "sdk_callback_threads" SMALLINT NOT NULL,
  "sdk_pki_root_folder" TEXT NOT NULL,
  "sdk_self_signed_certificate" SMALLINT NOT NULL,
  "link_to_db" TEXT NOT NULL,
  "link_to_grafana" TEXT NOT NULL,
  "start_time" TIMESTAMP NULL,
  "last_update_time" TIMESTAMP NULL,
  "stop_time" TIMESTAMP NULL,
  "modified_at" TIMESTAMP NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "configs" (
  "json" TEXT NOT NULL,
  "id" SERIAL NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "modified_at" TIMESTAMP NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "config_servers" (
  "id" SERIAL NOT NULL PRIMARY KEY,
  "config_id" INTEGER NOT NULL,
  "server_id" INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS "tsdbs" (
  "json" TEXT NOT NULL,
  "id" SERIAL NOT NULL PRIMARY KEY,
  "type" TEXT NOT NULL,
  "name" TEXT NOT NULL,
  "path" TEXT NOT NULL,
  "host" TEXT NOT NULL,
  "port" INTEGER NOT NULL,
  "user_name" TEXT NOT NULL,
  "password" TEXT NOT NULL,
  "init_script" TEXT NOT NULL,
  "connection_timeout" INTEGER NOT NULL,
  "use_secured_mode" BOOLEAN NOT NULL,
  "max_queue_size" INTEGER NOT NULL,
  "max_write_values" INTEGER NOT NULL,
  "max_read_values" INTEGER NOT NULL,
  "max_interval" INTEGER NOT NULL,
  "timeout" INTEGER NOT NULL,
  "topic_name_generation_mode" SMALLINT NOT NULL,
  "key_name_generation_mode" SMALLINT NOT NULL,
  "modified_at" TIMESTAMP NULL,
  "modified_by" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "variable_groups" (
  "json" TEXT NOT NULL,
  "id" SERIAL NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "tag" TEXT NOT NULL,
  "publishing_interval" DOUBLE PRECISION NOT NULL,
  "sampling_interval" DOUBLE PRECISION NOT NULL,
  "queue_size" SMALLINT NOT NULL,
  "discard_oldest" BOOLEAN NOT NULL,
  "deadband_type" SMALLINT NOT NULL,
  "deadband_value" REAL NOT NULL,
  "eu_range" DOUBLE PRECISION NOT NULL,
  "active" BOOLEAN NOT NULL,
  "update_variables" BOOLEAN NOT NULL,
  "read_from" SMALLINT NOT NULL,
  "read_type" SMALLINT NOT NULL,
  "store_expanded_values" INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS "iam_users" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "code1" TEXT NOT NULL,
  "code2" TEXT NOT NULL,
  "active" BOOLEAN NOT NULL,
  "role" TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS "scripts" (
  "id" SERIAL NOT NULL PRIMARY KEY,
  "type" SMALLINT NOT NULL,
  "name" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "code" TEXT NOT NULL,
  "json" TEXT NOT NULL,
  "modified_at" TIMESTAMP NULL,
  "modified_by" TEXT NOT NULL);
