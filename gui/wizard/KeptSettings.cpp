// The live settings a setup keeps, and the given answers it would drop.
#include "wizard/KeptSettings.h"

#include <set>

#include "ComputerName.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Text.h"
#include "settings/AccountLists.h"
#include "wizard/WizardData.h"

namespace {

namespace cs = ::settings;

bool openForReading(Registry& key, const std::string& path) {
  return key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
}

// An empty stored text counts as missing, the same as a failed read, so the callers treat such a
// setting as one not yet set.
bool readText(Registry& key, const cs::Setting& setting, std::string& text) {
  return cs::glReadString(key.hKey, setting, text) == ERROR_SUCCESS && !text.empty();
}

// An entry as it is compared: its kind, then the name in lower case without this
// computer's name before it.
std::string comparable(const std::string& entry) {
  if (entry.empty()) return entry;
  std::string name = entry.substr(1);
  // For a computer named PC1, "1PC1\Ann" and "1Ann" both become "1ann", while "3DOM\Staff" becomes
  // "3dom\staff". The leading digit stays, so a user and a group of one name remain different.
  const std::string computer = ComputerName::gzGetName() + "\\";
  if (name.size() > computer.size() && plat::asciiIEquals(name.substr(0, computer.size()), computer))
    name.erase(0, computer.size());
  return entry[0] + plat::asciiLower(name);
}

// The entries as an administrator types them: a user's name, group:NAME for a group.
std::string shown(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    out += out.empty() ? "" : ", ";
    out += (entry[0] == kEntryUser ? std::string() : std::string("group:")) + entry.substr(1);
  }
  return out.empty() ? std::string("(none)") : out;
}

// A REG_MULTI_SZ text for cvreg's /d: the names separated by \0, in single quotes.
std::string multiText(const std::vector<std::string>& entries, char kind) {
  std::string out;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry[0] != kind) continue;
    // The separator is the two characters backslash and 0, not a NUL byte: Ann and Bob give
    // 'Ann\0Bob'. No matching entry gives ''.
    if (!out.empty()) out += "\\0";
    out += entry.substr(1);
  }
  return "'" + out + "'";
}

// How a list is set to the given entries: the configuration program, or cvreg on the
// list key's two values the command line can name (the server reads them at each log-in,
// so no notice is needed).
std::string listChange(const std::string& keyPath, const std::vector<std::string>& given) {
  const std::string key = "\"HKLM\\" + keyPath + "\"";
  auto add = [&](gui::common::AccountKind kind, char entryKind) {
    return "cvreg add " + key + " /v " + gui::common::gzAccountListValue(kind) + " /t REG_MULTI_SZ /d " +
           multiText(given, entryKind) + " /f";
  };
  return "change it in the configuration program (Tools, Settings...), or with " +
         add(gui::common::AccountKind::User, kEntryUser) + " and " +
         add(gui::common::AccountKind::LocalGroup, kEntryLocalGroup) + " (the server reads the lists at each log-in)";
}

void checkList(SetupAnswer answer, const std::string& keyPath, const std::vector<std::string>& given,
               std::vector<KeptSetting>& kept) {
  // Nothing given or nothing stored yields no report: in the first case there is no answer to
  // drop, in the second no setting that stands in its way.
  if (given.empty()) return;
  const std::vector<std::string> stored = gvStoredAccountEntries(keyPath);
  if (stored.empty() || gbSameAccountEntries(stored, given)) return;
  // Only the last part of the key path is shown. For a path without a backslash, rfind gives npos,
  // and npos + 1 wraps to 0, so the whole path is shown.
  kept.push_back({answer, "the server key's " + keyPath.substr(keyPath.rfind('\\') + 1) + " key", shown(stored), true,
                  listChange(keyPath, given)});
}

// The size test keeps "/" itself, and "/data//" becomes "/data".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Walks two levels, computers and then their folders, counting up until mbEnumKey answers false. A
// key that cannot be opened or has no path is skipped and the walk goes on; if the Computers key
// itself does not open, the result is empty.
std::vector<std::string> gvConfiguredRootFolders() {
  std::vector<std::string> paths;
  Registry computers;
  if (!openForReading(computers, kComputersKey)) return paths;
  std::string computer;
  for (DWORD i = 0; computers.mbEnumKey(i, &computer); ++i) {
    Registry computerKey;
    if (!computerKey.mbOpen(computers.hKey, computer.c_str(), KEY_READ)) continue;
    std::string folder;
    for (DWORD j = 0; computerKey.mbEnumKey(j, &folder); ++j) {
      Registry folderKey;
      std::string path;
      if (folderKey.mbOpen(computerKey.hKey, folder.c_str(), KEY_READ) && readText(folderKey, cs::kFolderPath, path))
        paths.push_back(path);
    }
  }
  return paths;
}

// Only the presence of a non-empty text in the kAdministrator setting counts; the text read is
// discarded.
bool gbAdminPasswordStored() {
  Registry users;
  std::string name;
  return openForReading(users, cs::gzSettingKey(cs::kAdministrator)) && readText(users, cs::kAdministrator, name);
}

bool gbSqlLoginStored(std::string* name) {
  Registry server;
  std::string user, secretName;
  // Both texts must be there: a user name without the name of its password counts as no login.
  // `name` is written only on success, so a caller's string is untouched otherwise.
  if (!(openForReading(server, kServerKey) && readText(server, cs::kSqlUsername, user) &&
        readText(server, cs::kSqlPasswordName, secretName)))
    return false;
  if (name) *name = user;
  return true;
}

std::vector<std::string> gvStoredAccountEntries(const std::string& keyPath) {
  gui::common::AccountLists lists;
  std::vector<std::string> entries;
  // A failed read gives the same empty list as a key without accounts, which checkList takes as
  // nothing stored.
  if (!gui::common::gbReadAccountLists(keyPath, lists)) return entries;
  for (const std::string& name : lists.users) entries.push_back(std::string(1, kEntryUser) + name);
  for (const std::string& name : lists.localGroups) entries.push_back(std::string(1, kEntryLocalGroup) + name);
  for (const std::string& name : lists.groups) entries.push_back(std::string(1, kEntryGroup) + name);
  return entries;
}

// Sets make order and repeats irrelevant: {"1Ann", "2Staff"} equals {"2staff", "1ANN", "1ann"}.
// Empty entries are left out on both sides, so a list of blanks equals an empty one.
bool gbSameAccountEntries(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> left, right;
  for (const std::string& entry : a)
    if (!entry.empty()) left.insert(comparable(entry));
  for (const std::string& entry : b)
    if (!entry.empty()) right.insert(comparable(entry));
  return left == right;
}

std::vector<KeptSetting> gvSettingsKept(const GivenAnswers& given) {
  std::vector<KeptSetting> kept;
  const std::string settingsDialog = "change it in the configuration program (Tools, Settings...)";
  // The root folder page.
  if (!given.rootFolder.empty()) {
    const std::vector<std::string> folders = gvConfiguredRootFolders();
    bool same = false;
    std::string holds;
    for (const std::string& path : folders) {
      // One match among several root folders is enough, but the loop runs on so that the message
      // can list them all. Paths are compared as text with letter case: "/data/" matches "/data",
      // not "/Data".
      same = same || withoutTrailingSlashes(path) == withoutTrailingSlashes(given.rootFolder);
      holds += (holds.empty() ? "" : ", ") + path;
    }
    if (!folders.empty() && !same)
      kept.push_back({kAnswerRootFolder, "the archive root folder setting (Computers)", holds, true,
                      "a setup never replaces a root folder: add this one beside it in the configuration program "
                      "(a new root folder in the folder tree)"});
  }
  // The Admin password page.
  if (given.adminPassword && gbAdminPasswordStored())
    kept.push_back({kAnswerAdminPassword, "the own user Admin's password", "", false, settingsDialog});
  // Who may create and attach vaults.
  checkList(kAnswerCanCreate, gui::common::gzCanCreateKey(), given.canCreate, kept);
  checkList(kAnswerCanAttach, gui::common::gzCanAttachToKey(), given.canAttach, kept);
  // The default SQL login.
  std::string storedSql;
  if (!given.sqlUser.empty() && gbSqlLoginStored(&storedSql)) {
    // Another name is a real difference and is reported alone. The same name, compared with letter
    // case, leaves only the password in question, which gets a note with `differs` false.
    if (storedSql != given.sqlUser)
      kept.push_back({kAnswerSqlLogin,
                      std::string("the server key's default SQL login (") + cs::kSqlUsername.value + ")", storedSql,
                      true, settingsDialog});
    else
      kept.push_back({kAnswerSqlPassword, "the default SQL login's password", "", false, settingsDialog});
  }
  return kept;
}

// The result holds raw pointers into `kept`, so that object must outlive it and its strings must
// not change meanwhile.
SetupKeptAnswer goToldAnswer(const KeptSetting& kept) {
  return {kept.answer, kept.differs ? 1 : 0, kept.setting.c_str(), kept.holds.c_str(), kept.change.c_str()};
}

std::string gzKeptAnswerLine(const std::string& program, const std::string& option, const SetupKeptAnswer& kept) {
  if (kept.differs)
    return program + ": " + option + " not applied: " + kept.setting + " holds " + kept.holds + "; " + kept.change +
           "\n";
  return program + ": note: " + option + " not applied: " + kept.setting + " stays as stored (it is not compared); " +
         kept.change + "\n";
}

std::string gzNothingWrittenLine(const std::string& program) {
  return program + ": nothing was written: a setup never replaces a setting\n";
}
