// The user-management records of the vault database library: the vault's users and
// groups as objects in memory (SpUmObj < SpUmAgent < SpUmUser, SpUmUserGroup), the
// rights and options they carry, and the small records of the settings, where-used and
// system-file procedures.
//
// The objects are plain values: SpUserMgr reads them from the database and writes them
// back (mhSaveUsers, mhSaveGroups); nothing here touches the database. Every setter and
// adder takes a last argument `mark`: true marks the object modified (the save writes
// what the list holds whatever the mark; the mark is what a caller asks with
// meGetModifiedFlag, and the card comparison of the directory synchronisation reads
// it as the user's pending change).
//
// Texts are UTF-8. Lists keep the order in which entries were added; a setter of a
// right keyed by an id replaces the entry with that id in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "platform/Time.h"
#include "querrow/Lst.h"
#include "querrow/SpStr.h"

// The card fields of a user. The numbers are stored in the database (cv_user_card):
// never renumber them.
enum class SpCardField : int32_t {
  Title = 1,
  FullName = 2,
  Department = 3,
  LastName = 4,
  Mobile = 5,
  Telephone = 6,
  MiddleName = 7,
  Company = 8,
  HomePhone = 9,
  OfficeLocation = 10,
  OfficeAddress = 11,
  ZipCode = 12,
  City = 13,
  State = 14,
  Country = 15,
  NamePrefix = 16,
  NameSuffix = 17,
  Email = 18,
  Email2 = 19,
  Email3 = 20,
  FirstName = 21,
  Initials = 22,
  UserData = 23,
  UserData2 = 24,
  UserData3 = 25,
  UserPrincipalName = 26,
  Domain = 27,
};
inline constexpr int32_t kSpCardFieldCount = 27;

struct SpFolderRight {
  int32_t miFolderId = 0;
  SpStr moPath;
  int32_t miRights = 0;
  friend bool operator==(const SpFolderRight&, const SpFolderRight&) = default;
};
struct SpStateRight {
  int32_t miStateId = 0;
  SpStr moState;
  int32_t miRights = 0;
  friend bool operator==(const SpStateRight&, const SpStateRight&) = default;
};
// A right on a workflow transition: the transition, its state and the rights value.
struct SpTransitionRight {
  int32_t miTransitionId = 0;
  int32_t miStateId = 0;
  int32_t miRights = 0;
  friend bool operator==(const SpTransitionRight&, const SpTransitionRight&) = default;
};
// A warning that blocks an operation: the warning's number and the operation's.
struct SpBlockWarning {
  int32_t miWarning = 0;
  int32_t miOperation = 0;
  friend bool operator==(const SpBlockWarning&, const SpBlockWarning&) = default;
};
// A right granted or not on a named object (search cards, templates, tasks).
struct SpFlagRight {
  int32_t miId = 0;
  SpStr moText;
  bool mbGranted = false;
  friend bool operator==(const SpFlagRight&, const SpFlagRight&) = default;
};
struct SpBOMRight {
  int32_t miId = 0;
  SpStr moText;
  int32_t miValue1 = 0;
  int32_t miValue2 = 0;
  friend bool operator==(const SpBOMRight&, const SpBOMRight&) = default;
};
// A per-folder option (cache, copy-tree, branch).
struct SpFolderOption {
  int32_t miFolderId = 0;
  SpStr moPath;
  int32_t miValue = 0;
  friend bool operator==(const SpFolderOption&, const SpFolderOption&) = default;
};
struct SpColumnSet {
  int32_t miId = 0;
  bool mbFlag = false;
  friend bool operator==(const SpColumnSet&, const SpColumnSet&) = default;
};

// The vault's objects: an id (0 for one the database has not seen yet), a name and the
// modified state.
class SpUmObj {
 public:
  enum ModifiedFlag : int32_t { Unchanged = 0, Modified = 1, Deleted = 2 };

  int32_t miGetId() const { return id_; }
  void mvSetId(int32_t id) { id_ = id; }
  const SpStr& moGetName() const { return name_; }
  void mvSetName(const SpStr& name, bool mark = true) {
    name_ = name;
    touch(mark);
  }
  ModifiedFlag meGetModifiedFlag() const { return modified_; }
  void mvSetModifiedFlag(ModifiedFlag flag) { modified_ = flag; }
  // Marks the object deleted (the save keeps its row, flagged deleted) or takes the
  // mark back.
  void mvSetDeleted(bool deleted) { modified_ = deleted ? Deleted : Modified; }
  bool mbIsDeleted() const { return modified_ == Deleted; }
  // The last synchronisation run that saved the object (0 never).
  int32_t miGetLastSyncNumber() const { return lastSync_; }
  void mvSetLastSyncNumber(int32_t n) { lastSync_ = n; }
  // The server whose synchronisation run saved the object last (0 none).
  int32_t miGetSyncServerId() const { return syncServer_; }
  void mvSetSyncServerId(int32_t id) { syncServer_ = id; }

  friend bool operator==(const SpUmObj&, const SpUmObj&) = default;

 protected:
  void touch(bool mark) {
    if (mark && modified_ == Unchanged) modified_ = Modified;
  }

 private:
  int32_t id_ = 0;
  SpStr name_;
  ModifiedFlag modified_ = Unchanged;
  int32_t lastSync_ = 0;
  int32_t syncServer_ = 0;
};

// What users and groups share: the agent flag, the system permissions and the rights.
class SpUmAgent : public SpUmObj {
 public:
  // On a group: new users join it. On a user: its name is compared whole.
  bool mbGetAgentFlag() const { return agentFlag_; }
  void mvSetAgentFlag(bool flag, bool mark = true) {
    agentFlag_ = flag;
    touch(mark);
  }

  const Lst<int32_t>& moGetSystemPermissions() const { return systemPermissions_; }
  void mvSetSystemPermissions(const Lst<int32_t>& permissions, bool mark = true) {
    systemPermissions_ = permissions;
    touch(mark);
  }

  const Lst<SpFolderRight>& moGetFolderRights() const { return folderRights_; }
  void mvAddFolderRights(int32_t folderId, const SpStr& path, int32_t rights, bool mark = true) {
    put(folderRights_, SpFolderRight{folderId, path, rights},
        [&](const SpFolderRight& r) { return r.miFolderId == folderId; });
    touch(mark);
  }
  const Lst<SpStateRight>& moGetStatusRights() const { return stateRights_; }
  void mvSetStatusRights(int32_t stateId, const SpStr& state, int32_t rights, bool mark = true) {
    put(stateRights_, SpStateRight{stateId, state, rights},
        [&](const SpStateRight& r) { return r.miStateId == stateId; });
    touch(mark);
  }
  const Lst<SpTransitionRight>& moGetTransitionRights() const { return transitionRights_; }
  void mvSetTransitionRights(int32_t transitionId, int32_t stateId, int32_t rights, bool mark = true) {
    put(transitionRights_, SpTransitionRight{transitionId, stateId, rights},
        [&](const SpTransitionRight& r) { return r.miTransitionId == transitionId && r.miStateId == stateId; });
    touch(mark);
  }
  const Lst<SpBlockWarning>& moGetBlockWarnings() const { return blockWarnings_; }
  bool mbHasBlockWarning(const SpBlockWarning& w) const { return blockWarnings_.Find(w) != nullptr; }
  // Appends the warning unless the agent has it already.
  void mvAddBlockWarning(const SpBlockWarning& w, bool mark = true) {
    if (!mbHasBlockWarning(w)) blockWarnings_.AddTail(w);
    touch(mark);
  }
  const Lst<SpFlagRight>& moGetSearchCardRights() const { return searchCardRights_; }
  void mvSetSearchCardRights(int32_t id, const SpStr& text, bool granted, bool mark = true) {
    putFlag(searchCardRights_, id, text, granted);
    touch(mark);
  }
  const Lst<SpBOMRight>& moGetBOMRights() const { return bomRights_; }
  void mvSetBOMRights(int32_t id, const SpStr& text, int32_t value1, int32_t value2, bool mark = true) {
    put(bomRights_, SpBOMRight{id, text, value1, value2}, [&](const SpBOMRight& r) { return r.miId == id; });
    touch(mark);
  }
  const Lst<SpFlagRight>& moGetTemplateRights() const { return templateRights_; }
  void mvSetTemplateRights(int32_t id, const SpStr& text, bool granted, bool mark = true) {
    putFlag(templateRights_, id, text, granted);
    touch(mark);
  }
  const Lst<SpFlagRight>& moGetTaskRights() const { return taskRights_; }
  void mvSetTaskRights(int32_t id, const SpStr& text, bool granted, bool mark = true) {
    putFlag(taskRights_, id, text, granted);
    touch(mark);
  }
  const Lst<SpFolderOption>& moGetFolderCacheOptions() const { return cacheOptions_; }
  void mvAddFolderCacheOption(int32_t folderId, const SpStr& path, int32_t value, bool mark = true) {
    putOption(cacheOptions_, folderId, path, value);
    touch(mark);
  }
  const Lst<SpFolderOption>& moGetFolderCopyTreeOptions() const { return copyTreeOptions_; }
  void mvAddFolderCopyTreeOption(int32_t folderId, const SpStr& path, int32_t value, bool mark = true) {
    putOption(copyTreeOptions_, folderId, path, value);
    touch(mark);
  }
  const Lst<SpFolderOption>& moGetFolderBranchOptions() const { return branchOptions_; }
  void mvAddFolderBranchOption(int32_t folderId, const SpStr& path, int32_t value, bool mark = true) {
    putOption(branchOptions_, folderId, path, value);
    touch(mark);
  }
  const Lst<SpColumnSet>& moGetCustomColumnSets() const { return columnSets_; }
  void mvAddCustomColumnSet(int32_t id, bool flag, bool mark = true) {
    put(columnSets_, SpColumnSet{id, flag}, [&](const SpColumnSet& c) { return c.miId == id; });
    touch(mark);
  }
  // The permissions new files of this agent get (SpDocument::mhGetDefaultFilePermissions
  // reads the saved list).
  const Lst<int32_t>& moGetDefaultFilePermissions() const { return defaultFilePermissions_; }
  void mvAddDefaultFilePermission(int32_t permission, bool mark = true) {
    defaultFilePermissions_.AddTail(permission);
    touch(mark);
  }

  friend bool operator==(const SpUmAgent&, const SpUmAgent&) = default;

 private:
  template <class T, class Same>
  static void put(Lst<T>& list, const T& value, Same same) {
    for (LstPosition p = list.GetHeadPosition(); p;) {
      LstPosition at = p;
      if (same(list.GetNext(p))) {
        list.GetAt(at) = value;
        return;
      }
    }
    list.AddTail(value);
  }
  static void putFlag(Lst<SpFlagRight>& list, int32_t id, const SpStr& text, bool granted) {
    put(list, SpFlagRight{id, text, granted}, [&](const SpFlagRight& r) { return r.miId == id; });
  }
  static void putOption(Lst<SpFolderOption>& list, int32_t folderId, const SpStr& path, int32_t value) {
    put(list, SpFolderOption{folderId, path, value}, [&](const SpFolderOption& o) { return o.miFolderId == folderId; });
  }

  bool agentFlag_ = false;
  Lst<int32_t> systemPermissions_;
  Lst<SpFolderRight> folderRights_;
  Lst<SpStateRight> stateRights_;
  Lst<SpTransitionRight> transitionRights_;
  Lst<SpBlockWarning> blockWarnings_;
  Lst<SpFlagRight> searchCardRights_;
  Lst<SpBOMRight> bomRights_;
  Lst<SpFlagRight> templateRights_;
  Lst<SpFlagRight> taskRights_;
  Lst<SpFolderOption> cacheOptions_;
  Lst<SpFolderOption> copyTreeOptions_;
  Lst<SpFolderOption> branchOptions_;
  Lst<SpColumnSet> columnSets_;
  Lst<int32_t> defaultFilePermissions_;
};

// A vault user.
class SpUmUser : public SpUmAgent {
 public:
  // A membership of a group: the group, its name (as read; the save goes by id), a
  // number and a flag that the membership carries.
  struct Membership {
    int32_t miGroupId = 0;
    SpStr moGroupName;
    int32_t miValue = 0;
    bool mbFlag = false;
    friend bool operator==(const Membership&, const Membership&) = default;
  };
  // The user's picture: its system file's name and id, its date and a value.
  struct PictureInfo {
    SpStr moName;
    int32_t miFileId = 0;
    DATE mdDate = 0;
    int32_t miValue = 0;
    friend bool operator==(const PictureInfo&, const PictureInfo&) = default;
  };

  // 1 own user of the vault, 2 directory user, 3 account of the computer.
  int32_t miGetUserType() const { return userType_; }
  void mvSetUserType(int32_t type, bool mark = true) {
    userType_ = type;
    touch(mark);
  }

  // The card: every field reads as the empty text until set.
  const SpStr& moGetCardField(SpCardField field) const {
    static const SpStr empty;
    auto it = card_.find(field);
    return it == card_.end() ? empty : it->second;
  }
  void mvSetCardField(SpCardField field, const SpStr& value, bool mark = true) {
    if (value.empty())
      card_.erase(field);
    else
      card_[field] = value;
    touch(mark);
  }
  const std::map<SpCardField, SpStr>& moGetCard() const { return card_; }
  const SpStr& moGetUserPrincipalName() const { return moGetCardField(SpCardField::UserPrincipalName); }
  const SpStr& moGetDomain() const { return moGetCardField(SpCardField::Domain); }
  const SpStr& moGetFullName() const { return moGetCardField(SpCardField::FullName); }
  const SpStr& moGetEmail() const { return moGetCardField(SpCardField::Email); }

  // A directory user has no password of its own: the save keeps only whether a
  // password was given, and an empty one (what the synchronisation sets) leaves the
  // user without any password log-in.
  void mvSetPassword(const SpStr& password, bool mark = true) {
    passwordSet_ = !password.empty();
    touch(mark);
  }
  bool mbHasPassword() const { return passwordSet_; }

  const SpStr& moGetWarning() const { return warning_; }
  void mvSetWarning(const SpStr& warning, bool mark = true) {
    warning_ = warning;
    touch(mark);
  }

  const Lst<Membership>& moGetMemberships() const { return memberships_; }
  // Adds the membership (replacing one of the same group).
  void mvAddMembership(int32_t groupId, const SpStr& groupName, int32_t value, bool flag, bool mark = true) {
    for (LstPosition p = memberships_.GetHeadPosition(); p;) {
      LstPosition at = p;
      if (memberships_.GetNext(p).miGroupId == groupId) {
        memberships_.GetAt(at) = {groupId, groupName, value, flag};
        touch(mark);
        return;
      }
    }
    memberships_.AddTail({groupId, groupName, value, flag});
    touch(mark);
  }
  void mvRemoveMembership(int32_t groupId, bool mark = true) {
    for (LstPosition p = memberships_.GetHeadPosition(); p;) {
      LstPosition at = p;
      if (memberships_.GetNext(p).miGroupId == groupId) memberships_.RemoveAt(at);
    }
    touch(mark);
  }
  // Whether the user is a member of the group (by id; by name, without regard to ASCII
  // letter case, when the id is 0).
  bool mbIsMemberOf2(int32_t groupId, const SpStr& groupName = {}) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (LstPosition p = memberships_.GetHeadPosition(); p;) {
      const Membership& m = memberships_.GetNext(p);
      if (groupId != 0) {
        if (m.miGroupId == groupId) return true;
        continue;
      }
      const std::string& a = m.moGroupName.str();
      const std::string& b = groupName.str();
      if (!b.empty() && a.size() == b.size() &&
          std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); }))
        return true;
    }
    return false;
  }

  const std::map<int32_t, SpStr>& moGetSettingsVarMap() const { return settingsVars_; }
  void mvSetSettingsVarMap(const std::map<int32_t, SpStr>& vars, bool mark = true) {
    settingsVars_ = vars;
    touch(mark);
  }
  void mvSetSettingsVar(int32_t id, const SpStr& value, bool mark = true) {
    settingsVars_[id] = value;
    touch(mark);
  }

  const PictureInfo& moGetPictureInfo() const { return picture_; }
  void mvSetPictureInfo(const SpStr& name, int32_t fileId, DATE date, int32_t value, bool mark = true) {
    picture_ = {name, fileId, date, value};
    touch(mark);
  }
  bool mbGetProfilePicUpdatedManually() const { return picManual_; }
  void mvSetProfilePicUpdatedManually(bool manual, bool mark = true) {
    picManual_ = manual;
    touch(mark);
  }
  bool mbGetOnlyPictureUpdatedDuringSync() const { return onlyPicture_; }
  void mvSetOnlyPictureUpdatedDuringSync(bool only) { onlyPicture_ = only; }

  friend bool operator==(const SpUmUser&, const SpUmUser&) = default;

 private:
  int32_t userType_ = 1;
  std::map<SpCardField, SpStr> card_;
  bool passwordSet_ = false;
  SpStr warning_;
  Lst<Membership> memberships_;
  std::map<int32_t, SpStr> settingsVars_;
  PictureInfo picture_;
  bool picManual_ = false;
  bool onlyPicture_ = false;
};

// A vault group.
class SpUmUserGroup : public SpUmAgent {
 public:
  // A member: the user, its name (as read; the save goes by id) and two texts.
  struct Member {
    int32_t miMemberId = 0;
    SpStr moMemberName;
    SpStr moText1;
    SpStr moText2;
    friend bool operator==(const Member&, const Member&) = default;
  };

  // The directory group's name ("DOMAIN\name"); empty for a group of the vault's own.
  const SpStr& moGetDirectoryName() const { return directoryName_; }
  void mvSetDirectoryName(const SpStr& name, bool mark = true) {
    directoryName_ = name;
    touch(mark);
  }
  // 1 directory group, 0 a group of the vault's own.
  int32_t miGetGroupKind() const { return groupKind_; }
  void mvSetGroupKind(int32_t kind, bool mark = true) {
    groupKind_ = kind;
    touch(mark);
  }

  const Lst<Member>& moGetMembers() const { return members_; }
  // Adds the member unless the group has it (the two trailing values the callers pass
  // are accepted and not kept).
  void mvAddMember(int32_t userId, const SpStr& name, const SpStr& text1, const SpStr& text2, bool, int32_t,
                   bool mark = true) {
    for (LstPosition p = members_.GetHeadPosition(); p;)
      if (members_.GetNext(p).miMemberId == userId) return;
    members_.AddTail({userId, name, text1, text2});
    touch(mark);
  }
  void mvDeleteMember(int32_t userId, bool mark = true, bool = false) {
    for (LstPosition p = members_.GetHeadPosition(); p;) {
      LstPosition at = p;
      if (members_.GetNext(p).miMemberId == userId) members_.RemoveAt(at);
    }
    touch(mark);
  }

  friend bool operator==(const SpUmUserGroup&, const SpUmUserGroup&) = default;

 private:
  SpStr directoryName_;
  int32_t groupKind_ = 0;
  Lst<Member> members_;
};

// Where an agent is used: the agent's name (the text the callers compare), its id and
// the name of the notification condition that names it.
struct SpWhereUsedInfo {
  SpStr moText;
  int32_t miAgentId = 0;
  SpStr moConditionName;
  friend bool operator==(const SpWhereUsedInfo&, const SpWhereUsedInfo&) = default;
};

// One entry of the vault's directory property mapping.
struct SpPropertyMapping {
  SpStr moCardFieldLabel;
  SpStr moLogicalName;
  SpStr moDirectoryAttribute;
  friend bool operator==(const SpPropertyMapping&, const SpPropertyMapping&) = default;
};

// A system file of the vault (a user's picture): its name (at most 260 characters, a
// plain file name), its date, and after SpSysFile::mhAddFiles its new id.
struct SysFileInfo {
  SpStr moName;
  DATE mdDate = 0;
  int32_t miFileId = 0;
  friend bool operator==(const SysFileInfo&, const SysFileInfo&) = default;
};
