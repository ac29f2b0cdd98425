-- Upgrades the "loggingNodes" table of an older SQLite configuration database,
-- whose interval columns were declared INTEGER, to REAL interval columns.
-- The rows and their ids are kept, and so is the highest id ever given, so
-- that ids of deleted rows are still not reused. The program runs the whole
-- text in one call inside one transaction, and running it again on an
-- upgraded table changes nothing.

DROP TABLE IF EXISTS "loggingNodes_upgrade";

CREATE TABLE "loggingNodes_upgrade" (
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

INSERT INTO "loggingNodes_upgrade" ("json", "id", "server_id", "display_name", "opc_node_id", "node_id", "sampling_interval", "publishing_interval", "queue_size", "discard_oldest", "data_change_trigger", "deadband_type", "deadband_value", "eu_range", "active", "historizing", "readfrom", "readtype", "agentid", "routeid", "targetid", "group_id", "topic", "tag", "partition", "store_expanded_values", "member_filters", "browse_name", "browse_path")
  SELECT "json", "id", "server_id", "display_name", "opc_node_id", "node_id", "sampling_interval", "publishing_interval", "queue_size", "discard_oldest", "data_change_trigger", "deadband_type", "deadband_value", "eu_range", "active", "historizing", "readfrom", "readtype", "agentid", "routeid", "targetid", "group_id", "topic", "tag", "partition", "store_expanded_values", "member_filters", "browse_name", "browse_path" FROM "loggingNodes";

DELETE FROM "sqlite_sequence" WHERE "name" = 'loggingNodes_upgrade';
INSERT INTO "sqlite_sequence" ("name", "seq")
  SELECT 'loggingNodes_upgrade', "seq" FROM "sqlite_sequence" WHERE "name" = 'loggingNodes';

DROP TABLE "loggingNodes";

ALTER TABLE "loggingNodes_upgrade" RENAME TO "loggingNodes";

-- The index went with the old table.
CREATE INDEX IF NOT EXISTS "loggingNodes_server_id_id" ON "loggingNodes" ("server_id", "id");
