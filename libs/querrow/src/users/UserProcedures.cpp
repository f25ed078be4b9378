// The vault's users and groups (SpUserMgr).
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "AgentRows.h"
#include "RowValues.h"
#include "archive/Procedure.h"
#include "platform/Text.h"
#include "querrow/SpUserMgr.h"

using querrow::detail::rowDouble;
using querrow::detail::rowInt;
using querrow::detail::rowText;
using querrow::detail::runProcedure;

namespace {

// Stored in cv_agents.agent_kind. A kind must not be 0, because agentKind returns 0 for an id the
// vault does not have.
constexpr int kUserKind = 1;
constexpr int kGroupKind = 2;

// A text the database keeps as given on both back ends: valid UTF-8 without NUL.
bool storable(std::string_view text) { return plat::isValidUtf8(text) && text.find('\0') == std::string_view::npos; }

// Checks the texts in the very form writeAgentRow stores them, by building the same rows, so a
// list added to rightRows is covered here without further change.
bool storableAgent(const SpUmAgent& a) {
  for (const auto& row : querrow::detail::rightRows(a))
    if (!storable(row.text)) return false;
  return SpUserMgr::mbIsValidAgentName(a.moGetName().str());
}

// Covers the texts that mhSaveUsers writes. The group names in the memberships are left out
// because the save stores only the group ids. A new text column needs its check here.
bool storableUser(const SpUmUser& u) {
  if (!storableAgent(u) || !storable(u.moGetWarning().str()) || !storable(u.moGetPictureInfo().moName.str()))
    return false;
  for (const auto& [field, value] : u.moGetCard())
    if (!storable(value.str())) return false;
  for (const auto& [id, value] : u.moGetSettingsVarMap())
    if (!storable(value.str())) return false;
  return true;
}

// The members' names are not checked, since mhSaveGroups stores only their ids and the two texts.
bool storableGroup(const SpUmUserGroup& g) {
  if (!storableAgent(g) || !storable(g.moGetDirectoryName().str())) return false;
  for (LstPosition p = g.moGetMembers().GetHeadPosition(); p;) {
    const SpUmUserGroup::Member& m = g.moGetMembers().GetNext(p);
    if (!storable(m.moText1.str()) || !storable(m.moText2.str())) return false;
  }
  return true;
}

// The kind of the agent `id` (0 when the vault has none).
int agentKind(soci::session& s, int id) {
  // The query does not look at the deleted column, so a deleted agent still has its kind and its
  // id stays occupied.
  int kind = 0;
  s << "SELECT agent_kind FROM cv_agents WHERE agent_id = :i", soci::into(kind), soci::use(id);
  return s.got_data() ? kind : 0;
}

// Whether another live agent of the kind has the name.
bool nameTaken(soci::session& s, int kind, const std::string& key, int id) {
  // The key is the case-folded name, and users and groups are searched apart, so a user and a
  // group may share a name. With user 5 stored as "Anna", a new user "ANNA" (id 0) finds 5 and is
  // refused, while saving user 5 itself leaves its own row out.
  int other = 0;
  s << "SELECT agent_id FROM cv_agents WHERE agent_kind = :k AND name_key = :n AND deleted = 0 AND agent_id <> :i",
      soci::into(other), soci::use(kind), soci::use(key), soci::use(id);
  return s.got_data();
}

// The id a saved agent gets: its own, or the next one for a new agent. The counter
// stays above every id the vault has.
int settleId(soci::session& s, int id) {
  if (id == 0) return static_cast<int>(querrow::detail::nextCounter(s, "agent_id"));
  // The condition only lets the counter rise. With the counter at 41, an agent saved with id 50
  // lifts it to 50, and one saved with id 7 leaves it at 41.
  long long wanted = id;
  s << "UPDATE cv_counters SET value = :v WHERE name = 'agent_id' AND value < :w", soci::use(wanted), soci::use(wanted);
  return id;
}

// The columns that users and groups share, written for a new or existing row.
void writeAgentRow(soci::session& s, bool exists, int id, int kind, const SpUmAgent& a, int serverId, int syncNumber) {
  std::string name = a.moGetName().str(), key = plat::foldCase(name);
  int deleted = a.mbIsDeleted() ? 1 : 0, flag = a.mbGetAgentFlag() ? 1 : 0;
  // The insert fills only the identifying columns; the update after it runs for new and existing
  // rows alike and sets the rest. The value of exists must come from agentKind within the same
  // procedure, or the insert could meet a row that is already there.
  if (!exists)
    s << "INSERT INTO cv_agents (agent_id, agent_kind, name, name_key) VALUES (:i, :k, :n, :key)", soci::use(id),
        soci::use(kind), soci::use(name), soci::use(key);
  s << "UPDATE cv_agents SET name = :n, name_key = :key, deleted = :d, agent_flag = :f WHERE agent_id = :i",
      soci::use(name), soci::use(key), soci::use(deleted), soci::use(flag), soci::use(id);
  // A sync number of 0 means the save is not part of a synchronisation, and the number and server
  // stored earlier stay.
  if (syncNumber != 0)
    s << "UPDATE cv_agents SET last_sync = :n, sync_server = :s WHERE agent_id = :i", soci::use(syncNumber),
        soci::use(serverId), soci::use(id);
  // The rights are replaced as a whole, for a deleted agent too, so the object must carry its
  // complete lists when it is saved.
  querrow::detail::writeRightRows(s, id, querrow::detail::rightRows(a));
}

// One row of cv_agents as the readers need it.
struct AgentRow {
  int id = 0;
  std::string name;
  // The flags are plain integers as in the table; the getters turn them into bool. userType is
  // used for users and groupKind for groups, though the query reads both columns for either kind.
  int deleted = 0, flag = 0, userType = 0, hasPassword = 0, groupKind = 0;
  std::string warning, directoryName, pictureName;
  int pictureFileId = 0, pictureValue = 0, pictureManual = 0, onlyPicture = 0, lastSync = 0, syncServer = 0;
  double pictureDate = 0;
};

// Serves both kinds with one statement whose filters switch off by value: id 0, an empty name,
// type 0 and a sync number of 0 or less each let everything through. With sync number 12, agents
// stamped 12 are left out and one stamped 11 is returned, so a caller gets those the run has not
// reached.
std::vector<AgentRow> readAgents(soci::session& s, int kind, bool currentOnly, int id, const std::string& name,
                                 int typeFilter, int syncNumber) {
  // A value that occurs twice in the statement gets two placeholders and two variables. The
  // bindings go by position, so their order must follow the order of the placeholders in the text.
  int k = kind, current = currentOnly ? 1 : 0, id1 = id, id2 = id, hasName = name.empty() ? 0 : 1;
  int type1 = typeFilter, type2 = typeFilter, typeColumnIsUser = kind == kUserKind ? 1 : 0, sync1 = syncNumber,
      sync2 = syncNumber;
  std::string key = plat::foldCase(name);
  soci::rowset<soci::row> rows =
      (s.prepare
           << "SELECT agent_id, name, deleted, agent_flag, user_type, has_password, group_kind, warning, "
              "directory_name,"
              " picture_name, picture_file_id, picture_value, picture_manual, only_picture, last_sync, sync_server,"
              " picture_date FROM cv_agents WHERE agent_kind = :k AND (:cur = 0 OR deleted = 0)"
              " AND (:id1 = 0 OR agent_id = :id2) AND (:hn = 0 OR name_key = :key)"
              " AND (:t1 = 0 OR (CASE WHEN :u = 1 THEN user_type ELSE group_kind END) = :t2)"
              " AND (:s1 <= 0 OR last_sync <> :s2) ORDER BY agent_id",
       soci::use(k), soci::use(current), soci::use(id1), soci::use(id2), soci::use(hasName), soci::use(key),
       soci::use(type1), soci::use(typeColumnIsUser), soci::use(type2), soci::use(sync1), soci::use(sync2));
  // The rows are copied out so that the statement is finished before the callers run further
  // queries for each agent on the same session.
  std::vector<AgentRow> out;
  for (const soci::row& r : rows) {
    AgentRow a;
    // Columns are read by their position in the SELECT. A column inserted in the middle shifts the
    // numbers after it, so new ones are best added at the end.
    auto i = [&](size_t c) { return static_cast<int>(rowInt(r, c)); };
    a.id = i(0);
    a.name = rowText(r, 1);
    a.deleted = i(2);
    a.flag = i(3);
    a.userType = i(4);
    a.hasPassword = i(5);
    a.groupKind = i(6);
    a.warning = rowText(r, 7);
    a.directoryName = rowText(r, 8);
    a.pictureName = rowText(r, 9);
    a.pictureFileId = i(10);
    a.pictureValue = i(11);
    a.pictureManual = i(12);
    a.onlyPicture = i(13);
    a.lastSync = i(14);
    a.syncServer = i(15);
    a.pictureDate = rowDouble(r, 16);
    out.push_back(std::move(a));
  }
  return out;
}

// Sets what users and groups have in common. The callers run it after their own setters, because
// it also decides the final modification state.
void fillAgent(soci::session& s, SpUmAgent& a, const AgentRow& row) {
  a.mvSetId(row.id);
  a.mvSetName(row.name, false);
  a.mvSetAgentFlag(row.flag != 0, false);
  a.mvSetLastSyncNumber(row.lastSync);
  a.mvSetSyncServerId(row.syncServer);
  querrow::detail::applyRightRows(a, querrow::detail::readRightRows(s, row.id));
  // Set last, so that the state reflects the stored row and not the setters that ran before.
  // Deleted agents are loaded as such and can be recognised by it.
  a.mvSetModifiedFlag(row.deleted ? SpUmObj::Deleted : SpUmObj::Unchanged);
}

// What a save hands back to its objects once the transaction committed.
struct Saved {
  int id;
  // 0 tells settle to leave the object's sync number and server as they are.
  int syncNumber;
  int serverId;
};

// Matches objects and results by position alone. The save loops must therefore add exactly one
// Saved for each entry of the list, in list order, even for an entry they skip.
template <class T>
void settle(Lst<T>& list, const std::vector<Saved>& saved) {
  size_t i = 0;
  for (LstPosition p = list.GetHeadPosition(); p; ++i) {
    T& agent = list.GetNext(p);
    agent.mvSetId(saved[i].id);
    if (saved[i].syncNumber != 0) {
      agent.mvSetLastSyncNumber(saved[i].syncNumber);
      agent.mvSetSyncServerId(saved[i].serverId);
    }
    // A deleted object keeps its state, so the caller can still see that it is deleted.
    if (!agent.mbIsDeleted()) agent.mvSetModifiedFlag(SpUmObj::Unchanged);
  }
}

}  // namespace

bool SpUserMgr::mbIsValidAgentName(std::string_view name) {
  // The limit is in bytes, so a name of two-byte letters may have 128 of them. The test for an
  // empty name has to come first, as front and back below need at least one character.
  if (name.empty() || name.size() > 256 || !plat::isValidUtf8(name)) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  // Control characters are refused anywhere in the name, NUL among them, which is why
  // storableAgent needs no separate test for the name. The cast keeps bytes from 0x80 up from
  // turning negative.
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Loads the matching agents first and then runs separate queries for each user's card, settings
// variables, memberships and rights, so the cost grows with the number of users. The caller's list
// is replaced only once everything has been read.
HRESULT SpUserMgr::mhGetUsers(Lst<SpUmUser>& users, bool currentOnly, int32_t userId, const std::string& name,
                              int32_t userType, int32_t syncNumber) {
  return runProcedure(mgr_, "mhGetUsers", [&](soci::session& s) -> HRESULT {
    Lst<SpUmUser> found;
    for (const AgentRow& row : readAgents(s, kUserKind, currentOnly, userId, name, userType, syncNumber)) {
      SpUmUser u;
      u.mvSetUserType(row.userType, false);
      // The row says only whether there is a password. The object gets a fixed marker text instead
      // of the password itself, and a save writes back just the flag.
      u.mvSetPassword(row.hasPassword ? "set" : "", false);
      u.mvSetWarning(row.warning, false);
      u.mvSetPictureInfo(row.pictureName, row.pictureFileId, row.pictureDate, row.pictureValue, false);
      u.mvSetProfilePicUpdatedManually(row.pictureManual != 0, false);
      u.mvSetOnlyPictureUpdatedDuringSync(row.onlyPicture != 0);
      int id = row.id;
      {
        soci::rowset<soci::row> card =
            (s.prepare << "SELECT field, value FROM cv_user_card WHERE user_id = :u ORDER BY field", soci::use(id));
        for (const soci::row& r : card) u.mvSetCardField(static_cast<SpCardField>(rowInt(r, 0)), rowText(r, 1), false);
      }
      {
        std::map<int32_t, SpStr> vars;
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT var_id, value FROM cv_settings_vars WHERE agent_id = :a", soci::use(id));
        for (const soci::row& r : rows) vars[static_cast<int32_t>(rowInt(r, 0))] = rowText(r, 1);
        u.mvSetSettingsVarMap(vars, false);
      }
      {
        // The group's name comes from the join and is not stored with the membership, so a renamed
        // group shows its new name. Groups marked deleted are not filtered out.
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT m.group_id, g.name, m.member_value, m.member_flag FROM cv_group_members m"
                          " JOIN cv_agents g ON g.agent_id = m.group_id WHERE m.user_id = :u ORDER BY m.group_id",
             soci::use(id));
        std::vector<SpUmUser::Membership> memberships;
        for (const soci::row& r : rows)
          memberships.push_back({static_cast<int32_t>(rowInt(r, 0)), rowText(r, 1), static_cast<int32_t>(rowInt(r, 2)),
                                 rowInt(r, 3) != 0});
        for (const auto& m : memberships) u.mvAddMembership(m.miGroupId, m.moGroupName, m.miValue, m.mbFlag, false);
      }
      // Has to stay after the setters above, since it fixes the modification state.
      fillAgent(s, u, row);
      found.AddTail(u);
    }
    users = std::move(found);
    return S_OK;
  });
}

HRESULT SpUserMgr::mhGetGroups(Lst<SpUmUserGroup>& groups, int32_t groupId, const std::string& name, int32_t groupKind,
                               int32_t syncNumber) {
  return runProcedure(mgr_, "mhGetGroups", [&](soci::session& s) -> HRESULT {
    Lst<SpUmUserGroup> found;
    // Passes false for currentOnly, so deleted groups are returned as well, marked Deleted by
    // fillAgent.
    for (const AgentRow& row : readAgents(s, kGroupKind, false, groupId, name, groupKind, syncNumber)) {
      SpUmUserGroup g;
      g.mvSetDirectoryName(row.directoryName, false);
      g.mvSetGroupKind(row.groupKind, false);
      int id = row.id;
      soci::rowset<soci::row> rows =
          (s.prepare << "SELECT m.user_id, u.name, m.text1, m.text2 FROM cv_group_members m"
                        " JOIN cv_agents u ON u.agent_id = m.user_id WHERE m.group_id = :g ORDER BY m.user_id",
           soci::use(id));
      std::vector<SpUmUserGroup::Member> members;
      for (const soci::row& r : rows)
        members.push_back({static_cast<int32_t>(rowInt(r, 0)), rowText(r, 1), rowText(r, 2), rowText(r, 3)});
      // The members are added from the copied rows; their names come from the join with cv_agents,
      // so they are always the current ones.
      for (const auto& m : members) g.mvAddMember(m.miMemberId, m.moMemberName, m.moText1, m.moText2, true, 0, false);
      fillAgent(s, g, row);
      found.AddTail(g);
    }
    groups = std::move(found);
    return S_OK;
  });
}

// Checks the texts of the whole list, then writes user by user in one procedure, and changes the
// caller's objects only if that succeeded. The parameters without a name have no effect. For one
// user the order matters: settle the id, write the shared row, then the user's own columns and the
// dependent tables.
HRESULT SpUserMgr::mhSaveUsers(int32_t, int32_t, Lst<SpUmUser>& users, int32_t, bool, bool, int32_t serverId,
                               int32_t syncNumber, int32_t) {
  for (LstPosition p = users.GetHeadPosition(); p;)
    if (!storableUser(users.GetNext(p))) return E_INVALIDARG;
  std::vector<Saved> saved;
  HRESULT hr = runProcedure(mgr_, "mhSaveUsers", [&](soci::session& s) -> HRESULT {
    // The results must match the list by position, so a repeated run of the body may not add to
    // those of an earlier one.
    saved.clear();
    for (LstPosition p = users.GetHeadPosition(); p;) {
      const SpUmUser& u = users.GetNext(p);
      int id = u.miGetId();
      int kind = id ? agentKind(s, id) : 0;
      // An id that belongs to a group is refused. An id the vault does not know is accepted and
      // the user is created under it.
      if (kind != 0 && kind != kUserKind) return E_INVALIDARG;
      if (u.mbIsDeleted() && kind == 0) {  // nothing stored to delete
        // The entry is skipped but still needs its record, or settle would give later users the
        // wrong ids.
        saved.push_back({id, 0, 0});
        continue;
      }
      // Users earlier in the list are already written, so two new users with the same name in one
      // call collide at the second. Deleted users skip the test and may keep a name that is in use
      // again.
      if (!u.mbIsDeleted() && nameTaken(s, kUserKind, plat::foldCase(u.moGetName().str()), id)) return E_INVALIDARG;
      id = settleId(s, id);
      writeAgentRow(s, kind != 0, id, kUserKind, u, serverId, syncNumber);
      int type = u.miGetUserType(), password = u.mbHasPassword() ? 1 : 0, picId = u.moGetPictureInfo().miFileId,
          picValue = u.moGetPictureInfo().miValue, manual = u.mbGetProfilePicUpdatedManually() ? 1 : 0,
          only = u.mbGetOnlyPictureUpdatedDuringSync() ? 1 : 0;
      std::string warning = u.moGetWarning().str(), picName = u.moGetPictureInfo().moName.str();
      double picDate = u.moGetPictureInfo().mdDate;
      // Relies on writeAgentRow having created the row; for a new user this update would otherwise
      // match nothing.
      s << "UPDATE cv_agents SET user_type = :t, has_password = :p, warning = :w, picture_name = :pn,"
           " picture_file_id = :pi, picture_date = :pd, picture_value = :pv, picture_manual = :pm,"
           " only_picture = :o WHERE agent_id = :i",
          soci::use(type), soci::use(password), soci::use(warning), soci::use(picName), soci::use(picId),
          soci::use(picDate), soci::use(picValue), soci::use(manual), soci::use(only), soci::use(id);
      // Card and settings variables are replaced as a whole, so a field missing from the object
      // disappears from the table.
      s << "DELETE FROM cv_user_card WHERE user_id = :u", soci::use(id);
      for (const auto& [field, value] : u.moGetCard()) {
        int f = static_cast<int>(field);
        std::string v = value.str();
        s << "INSERT INTO cv_user_card (user_id, field, value) VALUES (:u, :f, :v)", soci::use(id), soci::use(f),
            soci::use(v);
      }
      s << "DELETE FROM cv_settings_vars WHERE agent_id = :a", soci::use(id);
      for (const auto& [varId, value] : u.moGetSettingsVarMap()) {
        int var = varId;
        std::string v = value.str();
        s << "INSERT INTO cv_settings_vars (agent_id, var_id, value) VALUES (:a, :i, :v)", soci::use(id),
            soci::use(var), soci::use(v);
      }
      // Memberships: the list replaces the user's rows; the texts a group keeps of its
      // member stay.
      std::map<int, std::pair<std::string, std::string>> texts;
      {
        // Has to be read before the delete below, because the texts live in the same rows.
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT group_id, text1, text2 FROM cv_group_members WHERE user_id = :u", soci::use(id));
        for (const soci::row& r : rows) texts[static_cast<int>(rowInt(r, 0))] = {rowText(r, 1), rowText(r, 2)};
      }
      s << "DELETE FROM cv_group_members WHERE user_id = :u", soci::use(id);
      for (LstPosition m = u.moGetMemberships().GetHeadPosition(); m;) {
        const SpUmUser::Membership& ms = u.moGetMemberships().GetNext(m);
        int group = ms.miGroupId, value = ms.miValue, flag = ms.mbFlag ? 1 : 0;
        // Refuses an id that is unknown or belongs to a user. The user's row and old memberships
        // have been changed by then, so leaving the vault as it was depends on runProcedure
        // undoing them when the body returns a failure.
        if (agentKind(s, group) != kGroupKind) return E_INVALIDARG;
        // A group that is new to the user is not in the map, and the lookup adds it with two empty
        // texts. If the user was in groups 3 and 4 and the list now names 4 and 9, then 4 keeps
        // its texts, 9 starts with empty ones and those of 3 are gone.
        std::string t1 = texts[group].first, t2 = texts[group].second;
        s << "INSERT INTO cv_group_members (group_id, user_id, member_value, member_flag, text1, text2)"
             " VALUES (:g, :u, :v, :f, :t1, :t2)",
            soci::use(group), soci::use(id), soci::use(value), soci::use(flag), soci::use(t1), soci::use(t2);
      }
      saved.push_back({id, syncNumber, serverId});
    }
    return S_OK;
  });
  if (hr == S_OK) settle(users, saved);
  return hr;
}

// Works like mhSaveUsers, from the other side of the membership table: a group owns the list of
// its members and their texts, while the value and flag belong to the users.
HRESULT SpUserMgr::mhSaveGroups(int32_t, Lst<SpUmUserGroup>& groups, bool, int32_t serverId, int32_t syncNumber) {
  for (LstPosition p = groups.GetHeadPosition(); p;)
    if (!storableGroup(groups.GetNext(p))) return E_INVALIDARG;
  std::vector<Saved> saved;
  HRESULT hr = runProcedure(mgr_, "mhSaveGroups", [&](soci::session& s) -> HRESULT {
    saved.clear();
    for (LstPosition p = groups.GetHeadPosition(); p;) {
      const SpUmUserGroup& g = groups.GetNext(p);
      int id = g.miGetId();
      int kind = id ? agentKind(s, id) : 0;
      if (kind != 0 && kind != kGroupKind) return E_INVALIDARG;
      if (g.mbIsDeleted() && kind == 0) {
        // As for users, a skipped group still takes its place in the results.
        saved.push_back({id, 0, 0});
        continue;
      }
      // Only groups are compared here, so the name of a user is no obstacle.
      if (!g.mbIsDeleted() && nameTaken(s, kGroupKind, plat::foldCase(g.moGetName().str()), id)) return E_INVALIDARG;
      id = settleId(s, id);
      writeAgentRow(s, kind != 0, id, kGroupKind, g, serverId, syncNumber);
      std::string directory = g.moGetDirectoryName().str();
      int groupKind = g.miGetGroupKind();
      s << "UPDATE cv_agents SET directory_name = :d, group_kind = :k WHERE agent_id = :i", soci::use(directory),
          soci::use(groupKind), soci::use(id);
      // Members: the list replaces the group's rows; the number and flag a user's
      // membership carries stay.
      std::map<int, std::pair<int, int>> values;
      {
        // Read before the delete, since replacing the rows would otherwise lose what mhSaveUsers
        // stored in them.
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT user_id, member_value, member_flag FROM cv_group_members WHERE group_id = :g",
             soci::use(id));
        for (const soci::row& r : rows)
          values[static_cast<int>(rowInt(r, 0))] = {static_cast<int>(rowInt(r, 1)), static_cast<int>(rowInt(r, 2))};
      }
      s << "DELETE FROM cv_group_members WHERE group_id = :g", soci::use(id);
      for (LstPosition m = g.moGetMembers().GetHeadPosition(); m;) {
        const SpUmUserGroup::Member& member = g.moGetMembers().GetNext(m);
        int user = member.miMemberId;
        // Only users can be members, so a group cannot contain another group. A user marked
        // deleted still counts as one.
        if (agentKind(s, user) != kUserKind) return E_INVALIDARG;
        // A member who was not in the group before gets value 0 and flag 0 from the lookup. One
        // stored with value 5 and flag 1 keeps both.
        int value = values[user].first, flag = values[user].second;
        std::string t1 = member.moText1.str(), t2 = member.moText2.str();
        s << "INSERT INTO cv_group_members (group_id, user_id, member_value, member_flag, text1, text2)"
             " VALUES (:g, :u, :v, :f, :t1, :t2)",
            soci::use(id), soci::use(user), soci::use(value), soci::use(flag), soci::use(t1), soci::use(t2);
      }
      saved.push_back({id, syncNumber, serverId});
    }
    return S_OK;
  });
  if (hr == S_OK) settle(groups, saved);
  return hr;
}

// Brings a deleted user back by clearing the mark; a delete through mhSaveUsers keeps the row, so
// its name and other columns are still there.
HRESULT SpUserMgr::mhRestoreUser(int32_t, int32_t userId) {
  return runProcedure(mgr_, "mhRestoreUser", [&](soci::session& s) -> HRESULT {
    int id = userId, kind = kUserKind;
    std::string key;
    s << "SELECT name_key FROM cv_agents WHERE agent_id = :i AND agent_kind = :k AND deleted = 1", soci::into(key),
        soci::use(id), soci::use(kind);
    // S_FALSE covers an unknown id, a group's id and a user that is not deleted.
    if (!s.got_data()) return S_FALSE;
    // Deleted users do not block a name, so another user may have taken it in the meantime.
    // Restoring this one would then give two live users the same name.
    if (nameTaken(s, kUserKind, key, id)) return E_INVALIDARG;
    s << "UPDATE cv_agents SET deleted = 0 WHERE agent_id = :i", soci::use(id);
    return S_OK;
  });
}

HRESULT SpUserMgr::mhGetWhereUsedDetails(const Lst<int32_t>& ids, bool groups, Lst<SpWhereUsedInfo>& where) {
  // The set drops repeated ids and sorts them, so an id given twice is reported once and the
  // results come in ascending agent id, not in the order of the request.
  std::set<int32_t> wanted;
  for (LstPosition p = ids.GetHeadPosition(); p;) wanted.insert(ids.GetNext(p));
  return runProcedure(mgr_, "mhGetWhereUsedDetails", [&](soci::session& s) -> HRESULT {
    Lst<SpWhereUsedInfo> found;
    int kind = groups ? kGroupKind : kUserKind;
    for (int32_t agent : wanted) {
      int id = agent;
      // Both id and kind must match, so asking for groups with a user's id yields nothing for it.
      // An agent with several conditions gives one entry for each, ordered by condition id.
      soci::rowset<soci::row> rows =
          (s.prepare
               << "SELECT a.name, c.name FROM cv_notification_conditions c JOIN cv_agents a ON a.agent_id = c.agent_id"
                  " WHERE a.agent_id = :i AND a.agent_kind = :k ORDER BY c.condition_id",
           soci::use(id), soci::use(kind));
      for (const soci::row& r : rows) found.AddTail({rowText(r, 0), agent, rowText(r, 1)});
    }
    where = std::move(found);
    // Also the result when no condition was found; the caller then gets an empty list.
    return S_OK;
  });
}
