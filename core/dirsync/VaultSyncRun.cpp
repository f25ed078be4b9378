/*
 * Brings the users and groups of one vault into line with the directory. mbRunADSyncForVault reads
 * the option bits, claims the run in the database, announces it to the other servers and hands
 * over to a Run. Run first plans the removals and stops when they exceed the allowed share; then
 * the groups phase and the users phase write their changes record by record. The phases share the
 * lists held in memory, and what the groups phase learns of members decides whom the users phase
 * keeps. Saves carry the run's number, and records already bearing it are skipped.
 */
#include "dirsync/VaultSyncRun.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <stdexcept>

#include "ErrorTexts.h"
#include "base/UserInterface.h"
#include "dirsync/CardMapping.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/DirectoryRecord.h"
#include "dirsync/DirectorySearch.h"
#include "dirsync/GroupExpansion.h"
#include "dirsync/PictureStore.h"
#include "dirsync/TemplateRights.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"
#include "querrow/SpSettings.h"
#include "querrow/SpUserMgr.h"

namespace {

constexpr const char* kSource = "mbRunADSyncForVault";

// Thrown by a test hook's "the process dies here": leaves every phase at once.
struct RunInterrupted {};

// The cast makes a negative HRESULT print as its eight digits, such as 0x80004005; ten characters
// and the NUL fit the buffer.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The directory record's values by the card's field names (CardMapping.h).
DirectoryValues recordValues(const ADUserInfo& r) {
  // Pairs each card field name with the field of the directory record that fills it.
  static const struct {
    const char* field;
    ADUserInfo::Field from;
  } kFields[] = {
      {"JobTitle", ADUserInfo::Title},
      {"FullName", ADUserInfo::DisplayName},
      {"Department", ADUserInfo::Department},
      {"LastName", ADUserInfo::Surname},
      {"MobilePhone", ADUserInfo::Mobile},
      {"WorkPhone", ADUserInfo::Telephone},
      {"MiddleName", ADUserInfo::MiddleName},
      {"Company", ADUserInfo::Company},
      {"HomePhone", ADUserInfo::HomePhone},
      {"Office", ADUserInfo::Office},
      {"Address", ADUserInfo::StreetAddress},
      {"ZipCode", ADUserInfo::PostalCode},
      {"City", ADUserInfo::Locality},
      {"State", ADUserInfo::State},
      {"Country", ADUserInfo::Country},
      {"Prefix", ADUserInfo::PersonalTitle},
      {"Suffix", ADUserInfo::GenerationQualifier},
      {"Email", ADUserInfo::Mail},
      {"Email2", ADUserInfo::ProxyAddresses},
      {"Email3", ADUserInfo::ProxyAddresses1},
      {"FirstName", ADUserInfo::FirstName},
      {"Initials", ADUserInfo::Initials},
      {"UserData", ADUserInfo::Userdata},
      {"UserData2", ADUserInfo::Userdata2},
      {"UserData3", ADUserInfo::Userdata3},
      {"UserPrincipalName", ADUserInfo::UserPrincipalName},
      {"Domain", ADUserInfo::Domain},
  };
  DirectoryValues values;
  // An empty directory value gets no key at all, so the card code can tell a missing value by its
  // absence.
  for (const auto& f : kFields)
    if (!r[f.from].empty()) values[f.field] = {r[f.from]};
  // Without initials in the directory, the card's are those of the full name, on every
  // run alike (a user made with them must not lose them at its next refresh).
  if (r[ADUserInfo::Initials].empty() && !r[ADUserInfo::DisplayName].empty())
    values["Initials"] = {gzGetInitials(r[ADUserInfo::DisplayName])};
  return values;
}

// Works from a list already read, so that the run does not go to the database a second time for
// the text.
std::string mappingTextOf(const Lst<SpPropertyMapping>& mapping) {
  std::vector<PropertyMappingEntry> entries;
  for (LstPosition p = mapping.GetHeadPosition(); p;) {
    const SpPropertyMapping& m = mapping.GetNext(p);
    entries.push_back({m.moCardFieldLabel.str(), m.moLogicalName.str(), m.moDirectoryAttribute.str()});
  }
  return gzGetPropertyMappingText(entries);
}

// The name a vault user is matched by: the whole name, or, for a user whose agent flag
// is clear and whose name is "account (Full Name)", the account part.
std::string comparedName(const SpUmUser& user) {
  const std::string& name = user.moGetName().str();
  if (user.mbGetAgentFlag()) return name;
  // "u17 (Some Name)" gives "u17". A name that begins with " (" is taken whole, since the account
  // part would be empty.
  const size_t open = name.find(" (");
  return open == std::string::npos || open == 0 ? name : name.substr(0, open);
}

bool userMatches(const SpUmUser& user, const std::string& account) {
  return plat::iequals(comparedName(user), account);
}

// Cuts at the first backslash: "DOM\ops" gives "ops" here and "DOM" in beforeBackslash. Without a
// backslash this returns the whole name and beforeBackslash an empty text, which the callers read
// as no domain.
std::string afterBackslash(const std::string& name) {
  const size_t slash = name.find('\\');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string beforeBackslash(const std::string& name) {
  const size_t slash = name.find('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

bool hasPermission(const SpUmAgent& agent, int32_t permission) {
  return agent.moGetSystemPermissions().Find(permission) != nullptr;
}

// Returns the first match as a pointer to the item in the list itself, so that a change made
// through it stays in the list; null when nothing matches. The pointer lasts as long as the item
// stays in the list.
template <class T, class F>
T* findIn(Lst<T>& list, F f) {
  for (LstPosition p = list.GetHeadPosition(); p;) {
    T& item = list.GetNext(p);
    if (f(item)) return &item;
  }
  return nullptr;
}

// Returns false and leaves `value` alone when the key is absent. A number too large for long long
// throws as well, so callers need a catch.
bool readNumber(const VaultDirectorySettings& settings, int32_t key, long long& value) {
  auto it = settings.find(key);
  if (it == settings.end()) return false;
  size_t used = 0;
  value = std::stoll(it->second, &used, 10);  // throws for a text without a number
  return true;
}

// The state and steps of a single run; its lists and flags are not reset, so an object serves one
// run. The cancel flag, the environment and the report are held by reference and must outlive it.
// The session must not be null, because the constructor dereferences it for users_; session_ has
// to stay declared before users_, as members are initialised in the order of their declaration.
class Run {
 public:
  Run(VaultDirectorySettings settings, SpMgrPtr session, const std::string& vault, int32_t requesterId,
      int32_t serverId, int32_t syncNumber, bool onDemand, const std::atomic<bool>& cancel, VaultSyncEnvironment& env,
      VaultSyncReport& report, uint32_t options)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        vault_(vault),
        requester_(requesterId),
        server_(serverId),
        sync_(syncNumber),
        onDemand_(onDemand),
        cancel_(cancel),
        env_(env),
        report_(report),
        options_(options),
        users_(*session_.get()) {}

  // Plans the removals, checks the guard, then runs both phases.
  void run() {
    // Starts as false, so a plan that throws counts as a refusal and no phase writes anything.
    bool go = false;
    phase("the plan of removals", [&] { go = plan(); });
    if (!go) return;
    phase("gvDoActiveDirectorySyncForGroups", [&] { groupsPhase(); });
    phase("gvDoActiveDirectorySyncForUsers", [&] { usersPhase(); });
  }

 private:
  // True when at least one of the given bits is set, which lets callers ask for several options at
  // once. includeNonServer needs both of its bits and therefore asks twice.
  bool on(uint32_t bits) const { return (options_ & bits) != 0; }
  bool includeNonServer() const { return on(kSyncGroupMembers) && on(kSyncIncludeNonServerMembers); }
  bool cancelled() const { return cancel_.load(); }
  std::string kind() const { return onDemand_ ? "On demand" : "Scheduled"; }

  void progress(const std::string& line) {
    gpoGetUserInterface()->mvLogInformation(line, kSource, 0, kCatDirectorySync, 0);
    if (env_.progress) env_.progress(line);
  }
  void problem(const std::string& line) {
    gpoGetUserInterface()->mvLogError(0, line, kSource, kCatDirectorySync);
    report_.problems.push_back(line);
    if (env_.progress) env_.progress(line);
  }
  // Differs from problem() in the log level alone: the lines of both go into the report's problems
  // and to the watcher.
  void warning(const std::string& line) {
    gpoGetUserInterface()->mvLogWarning(0, line, kSource, kCatDirectorySync);
    report_.problems.push_back(line);
    if (env_.progress) env_.progress(line);
  }

  // A phase's failure ends that phase, logged; the run goes on.
  template <class F>
  void phase(const char* name, F f) {
    // An interruption passes on up to mbRunADSyncForVault, because nothing more may be written
    // after it. Another exception ends just the current phase and is remembered in phaseFailed_,
    // which keeps the run from being recorded as complete.
    try {
      f();
    } catch (const RunInterrupted&) {
      throw;
    } catch (const std::exception& e) {
      phaseFailed_ = true;
      problem(std::string("Failed to do ") + name + ": " + e.what());
    }
  }

 public:
  // Whether a phase ended on a failure (the run is then not recorded as complete).
  bool mbPhaseFailed() const { return phaseFailed_; }

 private:
  // Called after every saved change: the named hook may end the run here.
  void changed(const std::string& what) {
    // Runs after the save, so the change that was just made stays in the database when the hook
    // stops the run. Without a hook the run goes on.
    if (env_.hooks.afterChange && !env_.hooks.afterChange(what)) throw RunInterrupted{};
  }

  // An absent key gives `missing` silently; a text that is not a number gives it too, but with a
  // warning.
  int32_t setting(int32_t key, int32_t missing) {
    long long value = missing;
    try {
      if (!readNumber(settings_, key, value)) return missing;
    } catch (const std::exception&) {
      warning("Directory setting " + std::to_string(key) + " of vault " + vault_ + " is not a number: '" +
              settings_[key] + "'");
      return missing;
    }
    return static_cast<int32_t>(value);
  }

  // Reads the mapping at its first use and keeps it for the run. The flag is set before the read,
  // so a failed read is not tried again and the run works with an empty mapping. The text is built
  // from the same list, which is why mappingText() calls this first.
  const Lst<SpPropertyMapping>& mapping() {
    if (!mappingRead_) {
      mappingRead_ = true;
      SpSettings settings(*session_.get());
      if (settings.mhGetADPropertyMapping(mapping_) != S_OK) mapping_.RemoveAll();
      mappingText_ = mappingTextOf(mapping_);
    }
    return mapping_;
  }
  const std::string& mappingText() {
    mapping();
    return mappingText_;
  }

  // Saves one user as a list of one. The steps after the save are in a fixed order: the picture is
  // settled and the caller's record is brought up to date before changed() may throw.
  bool saveUser(SpUmUser& user, int32_t templateId, const std::string& what, const char* step) {
    Lst<SpUmUser> one;
    one.AddTail(user);
    const HRESULT hr = users_.mhSaveUsers(requester_, 0, one, templateId, true, true, server_, sync_, 8);
    if (hr != S_OK) {
      problem(kind() + " Active directory sync for vault " + vault_ + " failed to save users at " + step +
              " operation due to error: " + gzVaultErrorText(hr) + " (" + user.moGetName().str() + ")");
      // The picture was placed in the vault before this save. With the save failed, no stored user
      // record names it, so it is taken away again.
      gvRemoveStoredPicture(*session_.get(), pendingPicture_);
      pendingPicture_ = StoredPicture();
      return false;
    }
    // The saved user now owns the picture. Left pending, it could be removed by the failure of a
    // later save.
    pendingPicture_ = StoredPicture();
    // The saved record replaces the caller's copy. mergeMembers relies on this for the id under
    // which it adds a new user to the group.
    user = one.GetHead();
    progress(what);
    changed(what);
    return true;
  }

  // The user's directory picture (found by `principal`, else by the user's name) kept in
  // the vault through the road the server installs (PictureStore.h; none installed: no
  // pictures); sets the user's picture fields unless the same picture is there already.
  // The picture placed waits in pendingPicture_ for the user's save (saveUser), which
  // takes it away again when it fails. A picture that cannot be kept is a warning; the
  // user keeps the picture it had.
  void picture(SpUmUser& user, const std::string& principal) {
    // Forgets an earlier user's picture first. Each early return below then leaves nothing pending
    // that saveUser could remove.
    pendingPicture_ = StoredPicture();
    const VaultPictureRoad road = gpGetVaultPictureRoad();
    if (!road) return;
    const std::string name = principal.empty() ? comparedName(user) : principal;
    std::string bytes;
    // No picture in the directory, or a failed read of it, leaves the user's picture alone and is
    // not worth a warning.
    if (ghGetDirectoryUserPicture(name, bytes) != S_OK || bytes.empty()) return;
    StoredPicture stored;
    std::string why;
    const HRESULT hr = road(vault_, *session_.get(), user, name, bytes, stored, why);
    if (FAILED(hr)) {
      warning("The directory picture of " + user.moGetName().str() + " was not kept in vault " + vault_ + " (" +
              hex(hr) + "): " + why);
      return;
    }
    pendingPicture_ = stored;
  }

  // The card and the picture of a user the directory has (gbFillUserCard), saved when
  // either changed; a user whose picture alone changed is recorded as such.
  void refreshUser(SpUmUser& user, const ADUserInfo& record, int32_t templateId, const char* step) {
    const bool cardChanged = gbFillUserCard(&user, recordValues(record), mapping(),
                                            [&](SpUmUser& u) { picture(u, u.moGetUserPrincipalName().str()); });
    // The modified flag decides about the save and not cardChanged, because the callback may have
    // set picture fields while the card texts stayed the same.
    if (user.meGetModifiedFlag() == SpUmObj::Modified &&
        saveUser(user, templateId,
                 std::string(cardChanged ? "User card updated: " : "User picture updated: ") + user.moGetName().str(),
                 step))
      ++report_.usersUpdated;
  }

  // The counterpart of saveUser for groups, without a picture to settle. The caller's group is
  // replaced by the saved record, so a reference into groups_ sees the new state.
  bool saveGroup(SpUmUserGroup& group, const std::string& what) {
    Lst<SpUmUserGroup> one;
    one.AddTail(group);
    const HRESULT hr = users_.mhSaveGroups(requester_, one, true, server_, sync_);
    if (hr != S_OK) {
      problem(kind() + " Active directory sync for vault " + vault_ +
              " failed to save groups at groups sync operation due to error: " + gzVaultErrorText(hr) + " (" +
              group.moGetName().str() + ")");
      return false;
    }
    group = one.GetHead();
    progress(what);
    changed(what);
    return true;
  }

  // Replaces current_ each time it is called; each phase that needs it reads anew and so sees what
  // the earlier steps saved.
  bool readCurrentUsers() {
    const HRESULT hr = users_.mhGetUsers(current_, true, 0, "", 0, 0);
    if (hr != S_OK) problem("The users of vault " + vault_ + " could not be read: " + hex(hr));
    return hr == S_OK;
  }
  // Read once, since gvCreateVaultUser takes restored users out of all_ and another read would
  // bring them back. A failed read leaves allRead_ false and is tried again at the next call.
  bool readAllUsers() {
    if (allRead_) return true;
    const HRESULT hr = users_.mhGetUsers(all_, false, 0, "", 0, 0);
    allRead_ = hr == S_OK;
    return allRead_;
  }
  bool readGroups() {
    const HRESULT hr = users_.mhGetGroups(groups_, 0, "", 0, 0);
    if (hr != S_OK) problem("The groups of vault " + vault_ + " could not be read: " + hex(hr));
    return hr == S_OK;
  }

  // --- The plan of removals and the guard ---

  // A names round that another server refused keeps every name: the log and the watcher
  // learn which server stopped the removals, once per run and kind.
  void refused(const SyncNamesRefusal& refusal, bool groups) {
    // An empty server name means that no request failed. The reference picks the flag of the right
    // kind, because both the plan and the users phase ask about users and would otherwise warn
    // twice.
    bool& said = groups ? groupsRefusalSaid_ : usersRefusalSaid_;
    if (refusal.server.empty() || said) return;
    said = true;
    warning("Server '" + refusal.server + "' of vault " + vault_ + " could not tell which of the vault's " +
            (groups ? "groups" : "users") + " it knows (" + hex(refusal.result) + "); no " +
            (groups ? "group is deleted" : "user is denied or deleted") + " in this run");
  }

  // The directory groups the directory no longer has, that no other server serves and
  // no notification condition uses.
  std::vector<int32_t> vanishedGroups() {
    // These point into groups_, so that list must not be changed until the ids are taken out at
    // the end.
    std::vector<SpUmUserGroup*> candidates;
    for (LstPosition p = groups_.GetHeadPosition(); p;) {
      SpUmUserGroup& g = groups_.GetNext(p);
      if (g.miGetGroupKind() != 1 || g.mbIsDeleted()) continue;
      bool found = false;
      const HRESULT hr = ghLookupDirectoryObjects(g.moGetDirectoryName().str(), DirectoryObjectKind::Group, found);
      // A failed look-up is no proof that the group is gone. It becomes a candidate only after a
      // look-up that succeeded and did not find it.
      if (hr != S_OK) {
        warning("Directory group " + g.moGetDirectoryName().str() + " could not be looked up (" + hex(hr) +
                "); it is kept");
        continue;
      }
      if (found) continue;
      const std::string domain = beforeBackslash(g.moGetDirectoryName().str());
      // On a replicated vault a group whose name carries another domain than this computer's is
      // left alone. A name without a domain stays a candidate and goes to the names round.
      if (domain.empty() || !env_.replicated || plat::iequals(domain, env_.local.workstationDomain))
        candidates.push_back(&g);
    }
    if (candidates.empty() || cancelled()) return {};
    if (env_.replicated && env_.link) {
      std::vector<SyncNameCandidate> names;
      for (SpUmUserGroup* g : candidates) names.push_back({g->moGetDirectoryName().str(), {}});
      SyncNamesRefusal refusal;
      const std::vector<std::string> unknown =
          gvNamesNoServerKnows(server_, env_.servers, names, true, vault_, env_.local, *env_.link, &refusal);
      refused(refusal, true);
      // Keeps as candidates the groups that came back as unknown. Of DOM\a and DOM\b with just
      // DOM\a returned, DOM\b is kept in the vault; when a server refused, the result is empty and
      // no candidate remains.
      std::erase_if(candidates, [&](SpUmUserGroup* g) {
        return std::none_of(unknown.begin(), unknown.end(),
                            [&](const std::string& n) { return plat::iequals(n, g->moGetDirectoryName().str()); });
      });
    }
    Lst<int32_t> ids;
    for (SpUmUserGroup* g : candidates) ids.AddTail(g->miGetId());
    Lst<SpWhereUsedInfo> where;
    if (!candidates.empty() && users_.mhGetWhereUsedDetails(ids, true, where) == S_OK) {
      // The answer's text is compared with the group's vault name, while the look-up and the names
      // round above used its directory name.
      std::erase_if(candidates, [&](SpUmUserGroup* g) {
        for (LstPosition p = where.GetHeadPosition(); p;)
          if (plat::iequals(where.GetNext(p).moText.str(), g->moGetName().str())) {
            problem(g->moGetDirectoryName().str() + " group is not deleted since used in NotificationConditions");
            return true;
          }
        return false;
      });
    }
    std::vector<int32_t> out;
    for (SpUmUserGroup* g : candidates) out.push_back(g->miGetId());
    return out;
  }

  // The directory users no longer allowed on this server that this run would delete or
  // deny. Empty with `unknown` set when some user's answer is unknown.
  std::vector<int32_t> vanishedUsers(bool& unknown) {
    unknown = false;
    if (!env_.accounts) return {};
    // The setting must be 0 for users to be deleted. Another value, or no setting, means that they
    // are denied the log-in instead.
    const bool deleteMode = setting(kSyncVanishedActionKey, 1) == 0;
    std::vector<SpUmUser*> candidates;
    for (LstPosition p = current_.GetHeadPosition(); p && !cancelled();) {
      SpUmUser& u = current_.GetNext(p);
      if (u.miGetUserType() != 2 || u.mbIsDeleted()) continue;
      const AccountVerdict verdict = env_.accounts->meCheckUser(vault_, u.moGetName().str());
      // One unknown answer gives up the whole list, because a directory that cannot answer must
      // not make users look vanished. The name is kept for the warning in removeVanished.
      if (verdict == AccountVerdict::Unknown) {
        unknown = true;
        unknownUser_ = u.moGetName().str();
        return {};
      }
      if (verdict == AccountVerdict::NotAllowed) candidates.push_back(&u);
    }
    if (candidates.empty()) return {};
    // Asked for deletions alone: a denied user stays in the vault, so notification conditions that
    // name it still find it.
    if (deleteMode) {
      Lst<int32_t> ids;
      for (SpUmUser* u : candidates) ids.AddTail(u->miGetId());
      Lst<SpWhereUsedInfo> where;
      if (users_.mhGetWhereUsedDetails(ids, false, where) == S_OK)
        for (LstPosition p = where.GetHeadPosition(); p;) {
          const std::string text = where.GetNext(p).moText.str();
          auto it =
              std::find_if(candidates.begin(), candidates.end(), [&](SpUmUser* u) { return userMatches(*u, text); });
          if (it != candidates.end()) {
            candidates.erase(it);
            problem(text + " user is not deleted since used in NotificationConditions");
          }
        }
    }
    if (!candidates.empty() && env_.replicated && env_.link) {
      std::vector<SyncNameCandidate> names;
      for (SpUmUser* u : candidates) names.push_back({u->moGetName().str(), u->moGetDomain().str()});
      SyncNamesRefusal refusal;
      const std::vector<std::string> unknownHere =
          gvNamesNoServerKnows(server_, env_.servers, names, false, vault_, env_.local, *env_.link, &refusal);
      refused(refusal, false);
      std::erase_if(candidates, [&](SpUmUser* u) {
        // A user that another server knows, or that no answer released, leaves the list of
        // removals here.
        if (std::none_of(unknownHere.begin(), unknownHere.end(),
                         [&](const std::string& n) { return plat::iequals(n, u->moGetName().str()); }))
          return true;
        return includeNonServer() && !u->moGetDomain().empty() &&
               !plat::iequals(u->moGetDomain().str(), env_.local.workstationDomain);
      });
    }
    if (includeNonServer()) {
      // Members of the synchronised groups, and the members made without access to this
      // server, are kept (bit 9).
      std::erase_if(candidates, [&](SpUmUser* u) {
        // Both lists are filled by the groups phase. That is why the users phase works out the
        // vanished users again and does not reuse the result of the plan.
        for (const std::string& n : notOnServer_)
          if (userMatches(*u, n)) return true;
        for (const auto& [group, members] : groupCache_)
          for (const ADUserInfo& m : members)
            if (plat::iequals(m[ADUserInfo::AccountName], u->moGetName().str())) return true;
        return false;
      });
    }
    std::vector<int32_t> out;
    // When denying, a user who already has the denial is left out. Otherwise every run would count
    // it towards the guard and save it again.
    for (SpUmUser* u : candidates)
      if (deleteMode || !hasPermission(*u, kDeniedLoginPermission)) out.push_back(u->miGetId());
    return out;
  }

  // Counts by the same test that vanishedGroups applies to its candidates, so the removals are a
  // part of this total. directoryUserCount does the same for users.
  size_t directoryGroupCount() {
    size_t n = 0;
    for (LstPosition p = groups_.GetHeadPosition(); p;) {
      const SpUmUserGroup& g = groups_.GetNext(p);
      if (g.miGetGroupKind() == 1 && !g.mbIsDeleted()) ++n;
    }
    return n;
  }
  size_t directoryUserCount() {
    size_t n = 0;
    for (LstPosition p = current_.GetHeadPosition(); p;) {
      const SpUmUser& u = current_.GetNext(p);
      if (u.miGetUserType() == 2 && !u.mbIsDeleted()) ++n;
    }
    return n;
  }

  // Whether removing `removed` of `total` passes the guard; logs and reports when not.
  bool guard(size_t removed, size_t total, const char* what) {
    int percent = setting(kSyncMaxRemovedPercentKey, kDefaultMaxRemovedPercent);
    // A value outside the range would bend the guard: 150 would let every removal through and -5
    // would stop every one. The default takes its place.
    if (percent < 0 || percent > 100) {
      warning("Directory setting " + std::to_string(kSyncMaxRemovedPercentKey) + " of vault " + vault_ +
              " is out of range 0-100; " + std::to_string(kDefaultMaxRemovedPercent) + " % is used");
      percent = kDefaultMaxRemovedPercent;
    }
    if (gbRemovalWithinShare(removed, total, percent)) return true;
    // The outcome is set here, and mbRunADSyncForVault changes only Completed to Cancelled, so
    // this result stands even when the run is cancelled as well.
    report_.outcome = VaultSyncReport::Outcome::StoppedByGuard;
    report_.guardReason = kind() + " Active directory sync for vault " + vault_ +
                          " stopped before any change: it would remove " + std::to_string(removed) +
                          " of the vault's " + std::to_string(total) + " directory " + what + ", more than the " +
                          std::to_string(percent) + " % allowed (directory setting " +
                          std::to_string(kSyncMaxRemovedPercentKey) +
                          "). The directory may be unreachable or misconfigured; check it, or raise the setting "
                          "if the removal is meant.";
    problem(report_.guardReason);
    return false;
  }

  // Works out both kinds of removal without saving anything. The groups read here are kept for the
  // phases; a failed read sets groupsFailed_, which makes the groups phase do nothing, while the
  // users part still goes on.
  bool plan() {
    if (on(kSyncDeleteVanishedGroups | kSyncGroupMembers | kSyncRemoveGroupMembers | kSyncGroupMemberCards)) {
      if (!readGroups()) groupsFailed_ = true;
      if (!groupsFailed_ && on(kSyncDeleteVanishedGroups) && !cancelled()) groupsToDelete_ = vanishedGroups();
    }
    if (on(kSyncVanishedUsers)) {
      if (readCurrentUsers()) {
        // An unknown answer gives an empty list, which passes the guard. The flag is not needed
        // here, as removeVanished asks again and reports it.
        bool unknown = false;
        const std::vector<int32_t> users = vanishedUsers(unknown);
        if (!guard(users.size(), directoryUserCount(), "users")) return false;
      }
      // The users were read for this count alone; the phases fill the list again when they need
      // it.
      current_.RemoveAll();
    }
    return guard(groupsToDelete_.size(), directoryGroupCount(), "groups");
  }

  // --- Groups phase ---

  std::vector<ADUserInfo> collectMembers(const std::string& group, HRESULT& hr) {
    // Expands the group into one text for each member and parses them together into records. The
    // caller must look at `hr`: an empty result with S_OK is a group without members, with another
    // code a read that failed.
    std::vector<std::string> texts;
    GroupExpansionOptions options;
    options.fullDetails = true;
    options.mapping = mappingText();
    hr = ghExpandDirectoryGroup(group, texts, options);
    std::vector<ADUserInfo> records;
    if (hr != S_OK) return records;
    std::string text;
    for (const std::string& t : texts) text += t + "\n";
    ghCollectUserAttributes(text, records);
    return records;
  }

  // The id -1 asks for no template and is silent. An id that current_ does not hold is reported,
  // and the null result gives new users the default block warnings. current_ must have been read
  // before.
  SpUmUser* templateUser(int32_t id, const char* where) {
    if (id == -1) return nullptr;
    SpUmUser* t = findIn(current_, [&](const SpUmUser& u) { return u.miGetId() == id; });
    if (!t)
      progress("User to copy permission from is missing during user creation at " + std::string(where) + " for vault " +
               vault_);
    return t;
  }

  // Puts a new user into each live group that is not a directory group and has its agent flag set.
  // It works on the user in memory and so has to run before saveUser.
  void addAutoJoinGroups(SpUmUser& user) {
    for (LstPosition p = groups_.GetHeadPosition(); p;) {
      const SpUmUserGroup& g = groups_.GetNext(p);
      if (g.miGetGroupKind() != 1 && !g.mbIsDeleted() && g.mbGetAgentFlag())
        user.mvAddMembership(g.miGetId(), g.moGetName(), 0, true, true);
    }
  }

  // A member that joined `group` in memory: the user's side follows.
  static void joined(SpUmUser& user, const SpUmUserGroup& group) {
    // The user is not saved for this; groupsPhase saves the group afterwards.
    user.mvAddMembership(group.miGetId(), group.moGetName(), 0, true, false);
  }

  // Brings the members that the directory names into the group. A user the vault has is added to
  // the group's list; an unknown one is created and saved at once. The group itself is saved later
  // by groupsPhase.
  void mergeMembers(const std::vector<ADUserInfo>& members, SpUmUserGroup& group, int32_t templateId) {
    SpUmUser* tmpl = templateUser(templateId, "gvMergeUsersAndAddToGroup");
    // A copy, because joined() below changes users in current_, and the template can be one of
    // them. New users should start with the rights it had before the loop.
    const SpUmUser templateCopy = tmpl ? *tmpl : SpUmUser();
    for (const ADUserInfo& r : members) {
      if (cancelled()) return;
      const std::string& account = r[ADUserInfo::AccountName];
      // current_ also holds the users created earlier in this run, so a member of two groups is
      // created once and joins the second group here.
      SpUmUser* user = findIn(current_, [&](const SpUmUser& u) { return userMatches(u, account); });
      if (user) {
        if (!user->mbIsMemberOf2(group.miGetId())) {
          group.mvAddMember(user->miGetId(), user->moGetName(), {}, {}, true, 0, true);
          joined(*user, group);
        }
        continue;
      }
      // Without account rules no new member counts as allowed, and includeNonServer() alone
      // decides whether one is made.
      AccountVerdict verdict = AccountVerdict::NotAllowed;
      if (env_.accounts) verdict = env_.accounts->meCheckUser(vault_, account);
      if (verdict == AccountVerdict::Unknown)
        warning("Whether member " + account + " of " + group.moGetDirectoryName().str() +
                " is allowed on this server could not be read (the directory could not be asked, or several of its "
                "entries carry the name)");
      // An unknown answer is handled like a refusal here: the member is skipped, or made as one
      // without access when the options ask for that.
      if (verdict != AccountVerdict::Allowed && !includeNonServer()) continue;
      SpUmUser created = gvCreateVaultUser(r, tmpl ? &templateCopy : nullptr, session_, 2, mapping(), all_, requester_);
      if (verdict != AccountVerdict::Allowed) {
        created.mvSetWarning("Not found on the Corvane", true);
        // Remembered so that vanishedUsers does not remove, later in this run, the user that is
        // being made here.
        notOnServer_.push_back(account);
      }
      addAutoJoinGroups(created);
      created.mvAddMembership(group.miGetId(), group.moGetName(), 0, true, true);
      picture(created, r[ADUserInfo::UserPrincipalName]);
      // A non-zero id comes from a deleted record that is being revived. It has to be read before
      // the save, which replaces `created` with the saved record.
      const bool restored = created.miGetId() != 0;
      if (!saveUser(created, templateId,
                    std::string(restored ? "User restored: " : "User created: ") + account + " (member of " +
                        group.moGetDirectoryName().str() + ")",
                    "MergeUsersAndAddToGroup"))
        continue;
      ++(restored ? report_.usersRestored : report_.usersCreated);
      // The save wrote the membership; the group's list in memory follows.
      group.mvAddMember(created.miGetId(), created.moGetName(), {}, {}, true, 0, false);
      // Added after the save, so that the entry has its final id and later groups can find it.
      current_.AddTail(created);
    }
  }

  // Deletes the planned groups, then goes through the remaining directory groups one by one: read
  // the members, merge them, refresh cards, drop those that left, and save the group at most once.
  // A cancelled run leaves between two steps without saving the group in hand.
  void groupsPhase() {
    if (groupsFailed_ || cancelled()) return;
    if (!on(kSyncDeleteVanishedGroups | kSyncGroupMembers | kSyncRemoveGroupMembers | kSyncGroupMemberCards)) return;
    for (int32_t id : groupsToDelete_) {
      if (cancelled()) return;
      SpUmUserGroup* g = findIn(groups_, [&](const SpUmUserGroup& x) { return x.miGetId() == id; });
      if (!g) continue;
      g->mvSetDeleted(true);
      if (saveGroup(*g, "Group deleted: " + g->moGetDirectoryName().str())) ++report_.groupsDeleted;
    }
    const int32_t templateId = setting(kSyncMemberTemplateKey, 0);
    if (on(kSyncGroupMembers) && env_.replicated && env_.fetchUserSettings) env_.fetchUserSettings();
    if (!on(kSyncGroupMembers | kSyncRemoveGroupMembers | kSyncGroupMemberCards)) return;
    bool usersRead = false;
    for (LstPosition p = groups_.GetHeadPosition(); p;) {
      SpUmUserGroup& g = groups_.GetNext(p);
      if (cancelled()) return;
      // A group that already bears this run's number has been dealt with and is not read again.
      if (g.miGetGroupKind() != 1 || g.mbIsDeleted() || g.miGetLastSyncNumber() == sync_) continue;
      HRESULT hr = S_OK;
      const std::vector<ADUserInfo> members = collectMembers(g.moGetDirectoryName().str(), hr);
      if (hr != S_OK) {
        warning("The members of directory group " + g.moGetDirectoryName().str() + " could not be read (" + hex(hr) +
                "); the group is left as it is");
        continue;
      }
      // An empty member list changes nothing, even with kSyncRemoveGroupMembers set, so a group is
      // not emptied on the word of the directory alone.
      if (members.empty()) continue;
      // vanishedUsers looks here in the users phase to keep the members of synchronised groups.
      groupCache_.emplace(g.moGetDirectoryName().str(), members);
      // Users are read at the first group that has members, so a run without such a group is
      // spared both reads.
      if (!usersRead) {
        if (!readCurrentUsers() || !readAllUsers()) return;
        usersRead = true;
      }
      // Members added for newly created users show in the count, so the count is compared in
      // addition to the modified flag.
      const auto before = g.moGetMembers().GetCount();
      // With the three member options set, a directory group of a and b and a vault group of b and
      // c end like this: a is joined or created, b has its card refreshed, c is taken out, and the
      // group is saved once.
      if (on(kSyncGroupMembers)) mergeMembers(members, g, templateId);
      bool membersChanged = g.meGetModifiedFlag() == SpUmObj::Modified || g.moGetMembers().GetCount() != before;
      // Members the directory group has: their cards; members it no longer has: out.
      std::vector<SpUmUserGroup::Member> list;
      // The loop below takes members out of the group, so it walks a copy of the list.
      for (LstPosition m = g.moGetMembers().GetHeadPosition(); m;) list.push_back(g.moGetMembers().GetNext(m));
      for (const SpUmUserGroup::Member& m : list) {
        if (cancelled()) return;
        SpUmUser* user = findIn(current_, [&](const SpUmUser& u) { return u.miGetId() == m.miMemberId; });
        // A member that current_ does not hold is compared by the name stored in the group, and
        // can still be taken out.
        const std::string name = user ? comparedName(*user) : m.moMemberName.str();
        auto record = std::find_if(members.begin(), members.end(), [&](const ADUserInfo& r) {
          return plat::iequals(r[ADUserInfo::AccountName], name);
        });
        if (record != members.end()) {
          // A user already saved under this run's number is skipped, so someone in several groups
          // is not refreshed for each. Users denied the log-in keep their cards as they are.
          if (on(kSyncGroupMemberCards) && user && user->miGetLastSyncNumber() != sync_ &&
              !hasPermission(*user, kDeniedLoginPermission)) {
            refreshUser(*user, *record, templateId, "users sync");
          }
        } else if (on(kSyncRemoveGroupMembers)) {
          // Both sides of the membership are changed in memory, so that later steps of the run see
          // the user without the group.
          g.mvDeleteMember(m.miMemberId, true, false);
          if (user) user->mvRemoveMembership(g.miGetId(), false);
          membersChanged = true;
        }
      }
      if (membersChanged && !cancelled()) {
        // Marks the group for each kind of change found above, so the save does not depend on
        // which call made it.
        g.mvSetModifiedFlag(SpUmObj::Modified);
        if (saveGroup(g, "Group members updated: " + g.moGetDirectoryName().str())) ++report_.groupsUpdated;
      }
    }
  }

  // --- Users phase ---

  void usersPhase() {
    if (cancelled()) return;
    if (!on(kSyncCreateAllowedUsers | kSyncVanishedUsers | kSyncUserCards)) return;
    // With kSyncGroupMembers set this call belongs to groupsPhase and is not repeated.
    if (env_.replicated && env_.fetchUserSettings && !on(kSyncGroupMembers)) env_.fetchUserSettings();
    const int32_t templateId = setting(kSyncUserTemplateKey, 0);
    if (!readCurrentUsers()) return;
    // The options may not have made the plan read the groups, but new users need them for their
    // memberships. When the read fails, users are still made, without joining groups.
    if (groups_.GetCount() == 0 && !readGroups()) groups_.RemoveAll();
    // Creation comes first, so that the new users are in current_ when the two later steps go
    // through it.
    if (on(kSyncCreateAllowedUsers)) createAllowed(templateId);
    if (on(kSyncVanishedUsers) && !cancelled()) removeVanished(templateId);
    if (on(kSyncUserCards) && !cancelled()) refreshCards(templateId);
  }

  // Makes a vault user for each allowed account that the vault does not have yet. The names are
  // gathered first and looked up afterwards, so the reads below are skipped when nobody is
  // missing.
  void createAllowed(int32_t templateId) {
    if (!env_.accounts) return;
    std::vector<std::string> allowed;
    std::map<std::string, std::string> downLevel;
    if (!env_.accounts->mbGetAllowedAccounts(vault_, allowed, downLevel, false)) {
      warning("The accounts allowed on this server for vault " + vault_ + " could not be read; no user is created");
      return;
    }
    SpUmUser* tmpl = templateUser(templateId, "gvDoActiveDirectorySyncForUsers");
    const SpUmUser templateCopy = tmpl ? *tmpl : SpUmUser();
    std::vector<std::string> candidates;
    for (const std::string& entry : allowed) {
      const std::string name = afterBackslash(entry);
      if (name.empty() || findIn(current_, [&](const SpUmUser& u) { return userMatches(u, name); })) continue;
      // The domain is already cut off, so DOM\ops and ops would be the same user; the first one is
      // kept.
      if (std::none_of(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return plat::iequals(c, name); }))
        candidates.push_back(name);
    }
    if (candidates.empty()) return;
    readAllUsers();
    for (const std::string& name : candidates) {
      if (cancelled()) return;
      bool found = false;
      ADUserInfo record;
      const std::string& text = mappingText();
      const HRESULT hr = ghLookupDirectoryObjects(name, DirectoryObjectKind::User, found, &record, true, &text);
      if (hr == kDirectoryNameNotUnique)
        warning("Directory account " + name + " is carried by several directory entries; no vault user is made for it");
      // A failed look-up skips the account and leaves it for a later run. The fallback below is
      // for a look-up that succeeded without finding it.
      if (hr != S_OK) continue;
      // An allowed account the look-up does not find (a local account, say): its full
      // name and mail from the global catalog, by the account as the lists give it.
      if (!found && !fromGlobalCatalog(name, downLevel, record)) continue;
      SpUmUser user =
          gvCreateVaultUser(record, tmpl ? &templateCopy : nullptr, session_, 2, mapping(), all_, requester_);
      // Here the groups are chosen by asking whether the account belongs to each one, since no
      // member lists are at hand. This must come before saveUser, which writes the memberships
      // together with the user.
      if (on(kSyncJoinDirectoryGroups))
        for (LstPosition p = groups_.GetHeadPosition(); p;) {
          const SpUmUserGroup& g = groups_.GetNext(p);
          if (g.miGetGroupKind() == 1 && !g.mbIsDeleted() &&
              env_.accounts->mbIsUserInAccount(user.moGetName().str(), g.moGetDirectoryName().str()))
            user.mvAddMembership(g.miGetId(), g.moGetName(), 0, true, true);
        }
      addAutoJoinGroups(user);
      picture(user, record[ADUserInfo::UserPrincipalName]);
      const bool restored = user.miGetId() != 0;
      if (saveUser(user, templateId, std::string(restored ? "User restored: " : "User created: ") + name,
                   "users sync")) {
        ++(restored ? report_.usersRestored : report_.usersCreated);
        current_.AddTail(user);
      }
    }
  }

  // The record of an allowed account that the directory look-up did not find, from the
  // global catalog (ghFindUserInGlobalCatalog) by the account's down-level name
  // ("DOMAIN\name" as the allowed lists give it): the name, the full name, the mail and
  // the domain. False when the lists do not name the account or the catalog (or this
  // computer's account database, for its own accounts) does not know it.
  static bool fromGlobalCatalog(const std::string& name, const std::map<std::string, std::string>& downLevel,
                                ADUserInfo& record) {
    auto entry = downLevel.find(name);
    if (entry == downLevel.end()) return false;
    std::string fullName, mail;
    ghFindUserInGlobalCatalog(fullName, entry->second, nullptr, &mail);
    // The full name tells whether the account was found, so a mail address alone is not enough to
    // make a user.
    if (fullName.empty()) return false;
    record.mvReset();
    record[ADUserInfo::AccountName] = name;
    record[ADUserInfo::DisplayName] = fullName;
    record[ADUserInfo::Mail] = mail;
    record[ADUserInfo::Domain] = beforeBackslash(entry->second);
    return true;
  }

  // Denies or deletes the users that the directory no longer allows here. The list is worked out
  // anew, because the groups phase has since added users and recorded members to keep.
  void removeVanished(int32_t templateId) {
    bool unknown = false;
    const std::vector<int32_t> ids = vanishedUsers(unknown);
    if (unknown) {
      warning("Whether user " + unknownUser_ + " of vault " + vault_ +
              " is allowed on this server could not be read (the directory could not be asked, or several of its "
              "entries carry the name); no user is denied or deleted in this run");
      return;
    }
    // Checked a second time, since both the list and the total may differ from those of the plan.
    if (!guard(ids.size(), directoryUserCount(), "users")) return;
    const bool deleteMode = setting(kSyncVanishedActionKey, 1) == 0;
    for (int32_t id : ids) {
      if (cancelled()) return;
      SpUmUser* u = findIn(current_, [&](const SpUmUser& x) { return x.miGetId() == id; });
      if (!u) continue;
      if (deleteMode) {
        u->mvSetDeleted(true);
        if (saveUser(*u, templateId, "User deleted: " + u->moGetName().str(), "users sync")) ++report_.usersDeleted;
      } else {
        // The list is set as a whole, so the denial is added to a copy of the present permissions.
        // It cannot be there twice, as vanishedUsers leaves out users who have it.
        Lst<int32_t> permissions = u->moGetSystemPermissions();
        permissions.AddTail(kDeniedLoginPermission);
        u->mvSetSystemPermissions(permissions, true);
        if (saveUser(*u, templateId, "User denied: " + u->moGetName().str(), "users sync")) ++report_.usersDenied;
      }
    }
  }

  // Goes through the live directory users that this run has not saved yet. One found in the
  // directory has its card and picture refreshed; for the others the names of the allowed accounts
  // lead to the global catalog.
  void refreshCards(int32_t templateId) {
    for (LstPosition p = current_.GetHeadPosition(); p;) {
      SpUmUser& u = current_.GetNext(p);
      if (cancelled()) return;
      if (u.miGetUserType() != 2 || u.mbIsDeleted() || hasPermission(u, kDeniedLoginPermission) ||
          u.miGetLastSyncNumber() == sync_)
        continue;
      // The principal name is preferred when the card has one; otherwise the account part of the
      // user's name is looked up.
      const std::string name = u.moGetUserPrincipalName().empty() ? comparedName(u) : u.moGetUserPrincipalName().str();
      bool found = false;
      ADUserInfo record;
      const std::string& text = mappingText();
      if (ghLookupDirectoryObjects(name, DirectoryObjectKind::User, found, &record, true, &text) != S_OK) continue;
      if (found) {
        refreshUser(u, record, templateId, "users sync");
        continue;
      }
      // Not in the directory: the full name, mail and domain from the global catalog,
      // for an account the allowed lists name (users only).
      if (!refreshAccountsRead_) {
        // Read at the first user the directory does not have, and once for the run. The flag is
        // set first, so a failed read leaves an empty map and is not repeated for each further
        // user.
        refreshAccountsRead_ = true;
        std::vector<std::string> ignored;
        if (env_.accounts && !env_.accounts->mbGetAllowedAccounts(vault_, ignored, refreshAccounts_, true))
          refreshAccounts_.clear();
      }
      for (const auto& [key, account] : refreshAccounts_) {
        if (!plat::iequals(key, name)) continue;
        std::string fullName, mail;
        ghFindUserInGlobalCatalog(fullName, account, nullptr, &mail);
        if (fullName.empty()) continue;
        bool set = false;
        // Fields are set only where the catalog's text differs, so that an unchanged user is not
        // saved on every run.
        if (gbTextsDiffer(fullName, u.moGetFullName().str()))
          u.mvSetCardField(SpCardField::FullName, fullName), set = true;
        if (gbTextsDiffer(mail, u.moGetEmail().str())) u.mvSetCardField(SpCardField::Email, mail), set = true;
        const std::string domain = beforeBackslash(account);
        // An account without a backslash carries no domain, and the one stored on the card is then
        // left alone.
        if (account.find('\\') != std::string::npos && (u.moGetDomain().empty() || domain != u.moGetDomain().str()))
          u.mvSetCardField(SpCardField::Domain, domain), set = true;
        if (set) {
          if (saveUser(u, templateId, "User card updated: " + u.moGetName().str(), "users sync"))
            ++report_.usersUpdated;
          break;
        }
      }
    }
  }

  VaultDirectorySettings settings_;
  SpMgrPtr session_;
  std::string vault_;
  int32_t requester_, server_, sync_;
  bool onDemand_;
  const std::atomic<bool>& cancel_;
  VaultSyncEnvironment& env_;
  VaultSyncReport& report_;
  uint32_t options_;
  SpUserMgr users_;

  Lst<SpUmUserGroup> groups_;
  std::string unknownUser_;  // the user whose verdict was unknown (vanishedUsers)
  // current_ is the working list that the phases match against and extend; all_ is read with the
  // other flag value and searched for deleted users to restore.
  Lst<SpUmUser> current_, all_;
  bool allRead_ = false, groupsFailed_ = false, mappingRead_ = false, phaseFailed_ = false;
  bool groupsRefusalSaid_ = false, usersRefusalSaid_ = false;
  Lst<SpPropertyMapping> mapping_;
  std::string mappingText_;
  // Ids instead of pointers, because each save replaces the record in groups_.
  std::vector<int32_t> groupsToDelete_;
  // Directory group name to its members, for the groups whose members were read and not empty.
  std::map<std::string, std::vector<ADUserInfo>> groupCache_;
  std::vector<std::string> notOnServer_;
  // The picture placed for the user in hand, between picture() and the end of saveUser; empty
  // otherwise.
  StoredPicture pendingPicture_;
  bool refreshAccountsRead_ = false;
  std::map<std::string, std::string>
      refreshAccounts_;  // users only: name -> "DOMAIN\name"  // placed for the user about to be saved (picture())
};

}  // namespace

// The limit is rounded down but is at least one, so that a small vault can still lose a single
// user: 25 % of 40 allows 10, and 25 % of 3 would be 0 and allows 1. With 0 % every removal is
// refused, while a run without removals passes in any case.
bool gbRemovalWithinShare(size_t removed, size_t total, int percent) {
  if (removed == 0) return true;
  if (percent <= 0) return false;
  const size_t limit = std::max<size_t>(1, total * static_cast<size_t>(percent) / 100);
  return removed <= limit;
}

SpUmUser gvCreateVaultUser(const ADUserInfo& record, const SpUmUser* templateUser, SpMgrPtr session, int32_t userType,
                           const Lst<SpPropertyMapping>& mapping, Lst<SpUmUser>& allUsers, int32_t) {
  // Looks for a deleted user of the same name to revive before it builds the new record. An id of
  // 0 in the result means a new user; the callers tell created from restored by it.
  const std::string& account = record[ADUserInfo::AccountName];
  int32_t id = 0;
  for (LstPosition p = allUsers.GetHeadPosition(); p;) {
    // GetNext moves p on, so the item's own position is kept for RemoveAt.
    LstPosition at = p;
    const SpUmUser& old = allUsers.GetNext(p);
    if (!userMatches(old, account)) continue;
    // The domain has to match too, or an account of the same name from elsewhere would take over
    // the old user's id. The first user of that name ends the search, whether it fits or not.
    if (old.mbIsDeleted() && plat::iequals(old.moGetDomain().str(), record[ADUserInfo::Domain])) {
      id = old.miGetId();
      // The id is copied first, because `old` is gone after this. With the record out of the list,
      // a later account cannot take the same id.
      allUsers.RemoveAt(at);
    }
    break;
  }
  // Built from an empty user with only the old id taken over; rights come from the template again
  // and not from the deleted record.
  SpUmUser user;
  user.mvSetId(id);
  user.mvSetName(account, true);
  user.mvSetAgentFlag(true, true);
  user.mvSetPassword("", true);
  user.mvSetUserType(userType, true);
  gvSetUserCardFields(&user, recordValues(record), mapping);
  gvCopyTemplatePermissions(user, templateUser, std::move(session));
  return user;
}

bool mbRunADSyncForVault(VaultDirectorySettings settings, SpMgrPtr session, const std::string& vault,
                         int32_t requesterId, int32_t serverId, int32_t syncNumber, bool onDemand,
                         const std::atomic<bool>& cancel, VaultSyncEnvironment& environment, VaultSyncReport* report) {
  VaultSyncReport local;
  // Callers may pass no report; the run then writes into a local one, so the code below needs no
  // null checks.
  VaultSyncReport& out = report ? *report : local;
  out = VaultSyncReport();
  UserInterface* log = gpoGetUserInterface();
  auto it = settings.find(kSyncOptionsKey);
  // False is returned when the run did not start: no options, no session, options that are not a
  // number, or a claim not granted. A run that was stopped, cancelled or interrupted after its
  // start returns true, and the report tells which.
  if (it == settings.end() || !session) return false;
  uint32_t options = 0;
  try {
    size_t used = 0;
    const long long value = std::stoll(it->second, &used, 10);
    // Keeps the low twelve bits as options: a stored 4099 (0x1003) gives 3.
    options = static_cast<uint32_t>(value) & 0xFFF;
  } catch (const std::exception&) {
    log->mvLogError(E_INVALIDARG,
                    "The synchronisation options of vault " + vault + " are not a number: '" + it->second +
                        "'; the vault is not synchronised",
                    kSource, kCatDirectorySync);
    return false;
  }
  SpArchive archive(*session.get());
  bool granted = true;
  // The claim has to succeed before the announcement and before any change, so that a run that was
  // not granted leaves no trace on the other servers.
  if (archive.mhSetADSyncState(serverId, syncNumber, onDemand, granted) != S_OK || !granted) return false;

  const std::string kind = onDemand ? "On demand" : "Scheduled";
  auto line = [&](const std::string& text) {
    log->mvLogInformation(text, kSource, 0, kCatDirectorySync, 0);
    if (environment.progress) environment.progress(text);
  };
  line(kind + " Active directory sync started for vault " + vault);
  if (environment.link) gvAnnounceSyncStarted(serverId, syncNumber, vault, environment.servers, *environment.link);

  // Set before the run, which replaces it when the guard stops it.
  out.outcome = VaultSyncReport::Outcome::Completed;
  bool phaseFailed = false;
  try {
    Run run(std::move(settings), session, vault, requesterId, serverId, syncNumber, onDemand, cancel, environment, out,
            options);
    run.run();
    phaseFailed = run.mbPhaseFailed();
  } catch (const RunInterrupted&) {
    // Returns without resetting the synchronisation state, which leaves the database as a process
    // that died at this point would.
    out.outcome = VaultSyncReport::Outcome::Interrupted;
    return true;
  }
  // A cancelled run replaces Completed alone; a stop by the guard stays visible in the report.
  if (out.outcome == VaultSyncReport::Outcome::Completed && cancel.load())
    out.outcome = VaultSyncReport::Outcome::Cancelled;
  // Recorded as the vault's last complete run only when nothing was left undone.
  archive.mhResetADSyncState(serverId, out.outcome == VaultSyncReport::Outcome::Completed && !phaseFailed, syncNumber,
                             onDemand);
  line(kind + " Active directory sync ended for vault " + vault);
  return true;
}

bool VaultAccountRules::mbGetAllowedAccounts(const std::string& vault, std::vector<std::string>& accounts,
                                             std::map<std::string, std::string>& downLevel, bool usersOnly) {
  std::deque<std::string> users;
  // Cleared before the read, so no old names remain after a failure; `accounts` is changed only
  // when the read succeeds.
  downLevel.clear();
  if (!gbGetCorvaneUsers(users, vault, downLevel, usersOnly)) return false;
  accounts.assign(users.begin(), users.end());
  return true;
}

AccountVerdict VaultAccountRules::meCheckUser(const std::string& vault, const std::string& account) {
  // The called function takes the account first and the vault second, the reverse of this method.
  return gbCheckUserExistsOnCorvane(account, vault);
}

bool VaultAccountRules::mbIsUserInAccount(const std::string& user, const std::string& account) {
  return gbIsUserInAccount(user, account);
}
