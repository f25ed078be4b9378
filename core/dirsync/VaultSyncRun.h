// One vault's directory synchronisation run on this server: take the vault's run state,
// announce the run to the vault's other servers, the groups phase, the users phase,
// give the state back. The synchronisation service calls mbRunADSyncForVault on its
// scheduler's thread; everything the run needs from outside the vault database and the
// directory (the vault's other servers, the accounts allowed on this server, the
// replication of the vault's user settings) comes through VaultSyncEnvironment, so the
// run stays below the rooms that own those things and tests can fake them.
//
// Groups phase: the vault's directory groups (group kind 1) that the directory no
// longer has are deleted (SyncOptions bit 1); each remaining group's members follow the
// directory group, nested groups included: missing members become vault users (bit 3),
// members the directory group no longer has leave it (bit 4), the members' cards are
// refreshed (bit 5). Users phase: vault users are made for the accounts allowed on this
// server (bit 6), directory users no longer allowed are deleted or lose their log-in
// (bit 7; setting 4), the cards of directory users are refreshed (bit 8). A new user gets
// its card from the directory record (CardMapping) and its rights from the template user
// (TemplateRights).
//
// Each change is saved in a database transaction of its own (a user made, a card
// refreshed, a user denied or deleted, a group deleted, a group's member list), with both
// sides of a membership kept alike in memory, so a run that ends at any point (killed,
// cancelled, a failed save) leaves the vault's users and groups consistent and the next
// run finishes the work.
//
// Safety rules that keep a wrong answer from the directory from removing people:
//   - a group is deleted only when the directory answered and does not have it; a group
//     whose look-up fails, or whose members cannot all be read, is left alone;
//   - a user is denied or deleted only when the accounts allowed on this server say "not
//     allowed"; when that answer is "unknown" for any user, no user is denied or deleted
//     in that run (a warning says so);
//   - the mass-deletion guard: a run that would delete or deny more than a share of the
//     vault's directory groups or directory users (setting kSyncMaxRemovedPercentKey,
//     default 10 %; at least one may always go, so a small vault can lose its one user)
//     stops before changing anything, logs why (the directory may be unreachable or
//     misconfigured rather than empty) and reports it in VaultSyncReport.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GlobalCatalog.h"
#include "dirsync/AllowedAccounts.h"
#include "dirsync/SyncServers.h"
#include "querrow/SpMgr.h"
#include "querrow/SpUserRecords.h"

// A vault's directory settings (SpSettings::mhGetADSettings): number -> decimal text.
using VaultDirectorySettings = std::map<int32_t, std::string>;

// The settings the run reads (kSyncFirstRunKey and kSyncRepeatKey: SyncSchedule.h).
inline constexpr int32_t kSyncOptionsKey = 0;         // SyncOptions; its presence: the vault is set up
inline constexpr int32_t kSyncMemberTemplateKey = 1;  // template user of users made for group members
inline constexpr int32_t kSyncUserTemplateKey = 2;    // template user of users made by the users phase; -1 none
inline constexpr int32_t kSyncVanishedActionKey = 4;  // 0 delete vanished users; otherwise (and missing) deny
// The largest share of the vault's directory users, and of its directory groups, that
// one run may delete or deny, in percent (0 to 100; missing: kDefaultMaxRemovedPercent).
inline constexpr int32_t kSyncMaxRemovedPercentKey = 7;
inline constexpr int kDefaultMaxRemovedPercent = 10;

// SyncOptions bits.
inline constexpr uint32_t kSyncDeleteVanishedGroups = 0x002;
inline constexpr uint32_t kSyncGroupMembers = 0x008;
inline constexpr uint32_t kSyncRemoveGroupMembers = 0x010;
inline constexpr uint32_t kSyncGroupMemberCards = 0x020;
inline constexpr uint32_t kSyncCreateAllowedUsers = 0x040;
inline constexpr uint32_t kSyncVanishedUsers = 0x080;
inline constexpr uint32_t kSyncUserCards = 0x100;
inline constexpr uint32_t kSyncIncludeNonServerMembers = 0x200;
inline constexpr uint32_t kSyncScheduled = 0x400;
inline constexpr uint32_t kSyncJoinDirectoryGroups = 0x800;

// The system permission of a user whose log-in is denied.
inline constexpr int32_t kDeniedLoginPermission = 0x8000000;

// Which accounts are allowed on this server for a vault (the vault's allowed lists over
// this computer's account database and the directory).
class SyncAccountRules {
 public:
  virtual ~SyncAccountRules() = default;
  // The allowed accounts (without `usersOnly`: the names without their domain, the
  // members of the allowed groups among them) and `downLevel`: each name without domain
  // -> the account as the lists give it ("DOMAIN\name"); false when the lists cannot be
  // read (AllowedAccounts.h: gbGetCorvaneUsers).
  virtual bool mbGetAllowedAccounts(const std::string& vault, std::vector<std::string>& accounts,
                                    std::map<std::string, std::string>& downLevel, bool usersOnly) = 0;
  // Whether the account (a vault user's name) is allowed on this server for the vault.
  virtual AccountVerdict meCheckUser(const std::string& vault, const std::string& account) = 0;
  // Whether the user is covered by the account `account` (a directory group's directory
  // name): bit 11 adds new users to the directory groups that cover them.
  virtual bool mbIsUserInAccount(const std::string& user, const std::string& account) = 0;
};

// Named test hooks of a run. Each is called, when set, at its point; none is set in the
// server.
struct VaultSyncHooks {
  // After each change the run saved (its description, e.g. "user created jdoe"): false
  // ends the run there at once, as if the process had died: nothing more is written and
  // the run state stays held.
  std::function<bool(const std::string& change)> afterChange;
};

// What the run needs from outside the vault database and the directory.
struct VaultSyncEnvironment {
  SyncServerLink* link = nullptr;        // the vault's other servers (169, 170); null: none asked
  std::vector<SyncServer> servers;       // the vault's servers (SpArchive::mhGetServerList)
  SyncLocalNames local;                  // this computer's workstation domain and name
  SyncAccountRules* accounts = nullptr;  // null: no account is allowed or checked (bits 6, 7 do nothing)
  bool replicated = false;               // the vault is replicated to other servers
  // Brings the vault's user settings from another server (replicated vaults, before the
  // phases that make or judge users); may be empty.
  std::function<void()> fetchUserSettings;
  // Progress lines for whoever watches the run (also written to the server log).
  std::function<void(const std::string& line)> progress;
  VaultSyncHooks hooks;
};

// How a run went.
struct VaultSyncReport {
  enum class Outcome {
    NotRun,          // not set up, no session, or the run state is held elsewhere
    Completed,       // both phases ran (failures of single changes are in `problems`)
    StoppedByGuard,  // the mass-deletion guard stopped the run before any change
    Cancelled,       // the cancel flag ended it; what was saved stays
    Interrupted,     // a test hook ended it as a kill would (the state stays held)
  };
  Outcome outcome = Outcome::NotRun;
  int groupsCreated = 0, groupsDeleted = 0, groupsUpdated = 0;
  int usersCreated = 0, usersRestored = 0, usersUpdated = 0, usersDenied = 0, usersDeleted = 0;
  std::vector<std::string> problems;  // one line each, as logged
  std::string guardReason;            // why the guard stopped the run
};

// One run of the vault `vault` (part of the synchronisation service's work):
//   1. false when the settings lack kSyncOptionsKey or there is no session; a
//      SyncOptions text that is not a number is logged and ends the run (false);
//   2. takes the run state (SpArchive::mhSetADSyncState with serverId, syncNumber,
//      onDemand); when it is not granted, false with nothing logged and nothing sent;
//   3. logs "<On demand|Scheduled> Active directory sync started for vault <vault>",
//      announces the run to the other servers, runs the groups phase and the users
//      phase, releases the state (completion mark true unless the guard stopped the run,
//      it was cancelled or a phase failed), logs "... Active directory sync ended for
//      vault <vault>"; true.
// A phase that fails (an exception, a failed read) logs it and the run goes on with the
// next phase. `cancel` is read between changes. `report`, when given, says what was done.
bool mbRunADSyncForVault(VaultDirectorySettings settings, SpMgrPtr session, const std::string& vault,
                         int32_t requesterId, int32_t serverId, int32_t syncNumber, bool onDemand,
                         const std::atomic<bool>& cancel, VaultSyncEnvironment& environment,
                         VaultSyncReport* report = nullptr);

// Makes a vault user from the directory record `record` (not saved): the card from the
// record through CardMapping, the rights of `templateUser` (TemplateRights; the default
// block warnings without one), user type `userType`, no password. When `allUsers` (the
// vault's users, deleted ones included) has a deleted user of the same account name and
// domain, the new user takes its id, so its save restores that user in the same
// transaction; it takes none of the old user's rights (a re-used account name must not
// get back what its former owner had). `allUsers` then loses that entry.
SpUmUser gvCreateVaultUser(const ADUserInfo& record, const SpUmUser* templateUser, SpMgrPtr session, int32_t userType,
                           const Lst<SpPropertyMapping>& mapping, Lst<SpUmUser>& allUsers, int32_t requesterId = 0);

// The share guard: whether removing `removed` of `total` stays within `percent` (at least
// one may always go).
bool gbRemovalWithinShare(size_t removed, size_t total, int percent);

// The accounts allowed on this server as the vault's allowed lists give them
// (AllowedAccounts.h: gbGetCorvaneUsers, gbCheckUserExistsOnCorvane, gbIsUserInAccount);
// the rules the synchronisation service hands to a run.
class VaultAccountRules : public SyncAccountRules {
 public:
  bool mbGetAllowedAccounts(const std::string& vault, std::vector<std::string>& accounts,
                            std::map<std::string, std::string>& downLevel, bool usersOnly) override;
  AccountVerdict meCheckUser(const std::string& vault, const std::string& account) override;
  bool mbIsUserInAccount(const std::string& user, const std::string& account) override;
};
