// The user-management procedures of a vault database session: reading and saving the
// vault's users and groups (with their cards, memberships, rights, options, system
// permissions and settings variables), restoring a deleted user, and where users and
// groups are used.
//
// Each call holds the session's lock for its whole run and changes the database in one
// transaction: a failed call changes nothing. Values are always bound. Failures are
// negative results: E_INVALIDARG for a record the database may not take (see
// mbIsValidAgentName; a membership of a group the vault does not have; a second live
// user or group of one name), E_KESH_DATABASE_ACCESS for a database failure (the
// driver's text is the session's last error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpUserRecords.h"

class SpMgr;

class SpUserMgr {
 public:
  explicit SpUserMgr(SpMgr& mgr) : mgr_(mgr) {}

  // A name a user or group may have: 1 to 256 bytes of valid UTF-8 without control
  // characters, not starting or ending with a blank.
  static bool mbIsValidAgentName(std::string_view name);

  // The users, by id; the list is emptied first. `currentOnly`: not the deleted ones.
  // `userId` non-zero: only that user; `name` not empty: only the user of that name
  // (without regard to letter case); `userType` non-zero: only users of that type;
  // `syncNumber` above 0: only users that run has not saved yet.
  HRESULT mhGetUsers(Lst<SpUmUser>& users, bool currentOnly, int32_t userId, const std::string& name, int32_t userType,
                     int32_t syncNumber);
  // The groups (deleted ones included), by id, with their members; the list is
  // emptied first. Filters as for the users: id, name, group kind, sync number.
  HRESULT mhGetGroups(Lst<SpUmUserGroup>& groups, int32_t groupId, const std::string& name, int32_t groupKind,
                      int32_t syncNumber);

  // Writes every user of the list: a user with id 0 is new and gets the next id, one
  // with an id the vault does not have is added with it, the others are updated; a user
  // marked deleted keeps its row, flagged deleted. What the user carries replaces what
  // the database held for it (card, memberships, rights, settings variables). With a
  // `syncNumber` other than 0 the rows are stamped with it and `serverId`. On success
  // each user carries its id and is unmarked. `requesterId`, `language`, `templateId`,
  // the two flags and `last` are accepted for the callers' sake: the template's rights
  // come with the users (the directory synchronisation copies them in memory).
  HRESULT mhSaveUsers(int32_t requesterId, int32_t language, Lst<SpUmUser>& users, int32_t templateId, bool flag1,
                      bool flag2, int32_t serverId, int32_t syncNumber, int32_t last);
  // The same for groups and their member lists.
  HRESULT mhSaveGroups(int32_t requesterId, Lst<SpUmUserGroup>& groups, bool flag, int32_t serverId,
                       int32_t syncNumber);

  // Takes the deleted mark off the user at once (outside any save). S_FALSE when the
  // vault has no such deleted user; E_INVALIDARG when a live user has its name now.
  HRESULT mhRestoreUser(int32_t requesterId, int32_t userId);

  // Of the agents `ids` (groups with `groups`, else users), those that notification
  // conditions name: one entry per (agent, condition), by agent id and condition id,
  // with the agent's name as the text. The list is emptied first.
  HRESULT mhGetWhereUsedDetails(const Lst<int32_t>& ids, bool groups, Lst<SpWhereUsedInfo>& where);

 private:
  SpMgr& mgr_;
};
