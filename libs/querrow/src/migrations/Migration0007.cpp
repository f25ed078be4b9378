// Schema version 7: the vault's users and groups with their memberships, rights and
// settings, the directory synchronisation's settings, property mapping and run state,
// the notification conditions that name users and groups, and the id counters of
// users, groups, synchronisation runs and system files.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0007() {
  static const Migration m{
      7,
      "users, groups, rights, directory synchronisation",
      {
          // Users and groups share one id space ("agent_id"); synchronisation runs are
          // numbered by "adsync_id"; system files (type 2, user pictures) by "sys_file_id",
          // which starts above every such item the vault has already.
          "INSERT INTO cv_counters (name, value) VALUES ('agent_id', 0)",
          "INSERT INTO cv_counters (name, value) VALUES ('adsync_id', 0)",
          "INSERT INTO cv_counters (name, value)"
          " SELECT 'sys_file_id', COALESCE(MAX(item_id), 0) FROM cv_items WHERE item_type = 2",
          // agent_kind 1 user, 2 group. name_key is the case-folded name: one live user (and
          // one live group) per name whatever its letter case; deleted rows keep theirs.
          // user_type: 1 own, 2 directory, 3 computer account. has_password: 0 means no
          // password log-in at all (directory users). group_kind: 1 directory group.
          // last_sync / sync_server: the run (and its server) that saved the row last.
          "CREATE TABLE cv_agents ("
          " agent_id INTEGER NOT NULL PRIMARY KEY,"
          " agent_kind INTEGER NOT NULL,"
          " name TEXT NOT NULL,"
          " name_key TEXT NOT NULL,"
          " deleted INTEGER NOT NULL DEFAULT 0,"
          " agent_flag INTEGER NOT NULL DEFAULT 0,"
          " user_type INTEGER NOT NULL DEFAULT 0,"
          " has_password INTEGER NOT NULL DEFAULT 0,"
          " warning TEXT NOT NULL DEFAULT '',"
          " directory_name TEXT NOT NULL DEFAULT '',"
          " group_kind INTEGER NOT NULL DEFAULT 0,"
          " picture_name TEXT NOT NULL DEFAULT '',"
          " picture_file_id INTEGER NOT NULL DEFAULT 0,"
          " picture_date DOUBLE PRECISION NOT NULL DEFAULT 0,"
          " picture_value INTEGER NOT NULL DEFAULT 0,"
          " picture_manual INTEGER NOT NULL DEFAULT 0,"
          " only_picture INTEGER NOT NULL DEFAULT 0,"
          " last_sync INTEGER NOT NULL DEFAULT 0,"
          " sync_server INTEGER NOT NULL DEFAULT 0)",
          "CREATE UNIQUE INDEX cv_agents_live_name ON cv_agents (agent_kind, name_key) WHERE deleted = 0",
          // A user's card: one row per field that is not empty (field numbers: SpCardField).
          "CREATE TABLE cv_user_card ("
          " user_id INTEGER NOT NULL,"
          " field INTEGER NOT NULL,"
          " value TEXT NOT NULL,"
          " PRIMARY KEY (user_id, field))",
          "CREATE TABLE cv_group_members ("
          " group_id INTEGER NOT NULL,"
          " user_id INTEGER NOT NULL,"
          " member_value INTEGER NOT NULL DEFAULT 0,"
          " member_flag INTEGER NOT NULL DEFAULT 0,"
          " text1 TEXT NOT NULL DEFAULT '',"
          " text2 TEXT NOT NULL DEFAULT '',"
          " PRIMARY KEY (group_id, user_id))",
          "CREATE INDEX cv_group_members_by_user ON cv_group_members (user_id)",
          // The rights, options, block warnings, system permissions and default file
          // permissions of an agent, one kind per list (kinds: src/users/AgentRows.h), in
          // the list's order (seq).
          "CREATE TABLE cv_agent_rights ("
          " agent_id INTEGER NOT NULL,"
          " kind INTEGER NOT NULL,"
          " seq INTEGER NOT NULL,"
          " key1 INTEGER NOT NULL DEFAULT 0,"
          " key2 INTEGER NOT NULL DEFAULT 0,"
          " key3 INTEGER NOT NULL DEFAULT 0,"
          " text TEXT NOT NULL DEFAULT '',"
          " PRIMARY KEY (agent_id, kind, seq))",
          "CREATE TABLE cv_settings_vars ("
          " agent_id INTEGER NOT NULL,"
          " var_id INTEGER NOT NULL,"
          " value TEXT NOT NULL,"
          " PRIMARY KEY (agent_id, var_id))",
          // Notification conditions and the users and groups they name (where-used).
          "CREATE TABLE cv_notification_conditions ("
          " condition_id INTEGER NOT NULL,"
          " name TEXT NOT NULL,"
          " agent_id INTEGER NOT NULL,"
          " PRIMARY KEY (condition_id, agent_id))",
          // The directory synchronisation's settings (key -> text) and property mapping.
          "CREATE TABLE cv_ad_settings ("
          " setting_key INTEGER NOT NULL PRIMARY KEY,"
          " value TEXT NOT NULL)",
          "CREATE TABLE cv_ad_property_mapping ("
          " ordinal INTEGER NOT NULL PRIMARY KEY,"
          " card_field_label TEXT NOT NULL,"
          " logical_name TEXT NOT NULL,"
          " directory_attribute TEXT NOT NULL)",
          // The vault's one run state of the directory synchronisation: held by holder (a
          // server id; 0 free) for run sync_number; the last run that ended complete.
          "CREATE TABLE cv_adsync_state ("
          " state_id INTEGER NOT NULL PRIMARY KEY,"
          " holder INTEGER NOT NULL DEFAULT 0,"
          " sync_number INTEGER NOT NULL DEFAULT 0,"
          " on_demand INTEGER NOT NULL DEFAULT 0,"
          " completed_server INTEGER NOT NULL DEFAULT 0,"
          " completed_sync INTEGER NOT NULL DEFAULT 0)",
          "INSERT INTO cv_adsync_state (state_id) VALUES (1)",
      }};
  return m;
}

}  // namespace querrow::detail
