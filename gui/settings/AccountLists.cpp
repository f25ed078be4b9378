// The account lists of a key: read (after converting the older form), written, and an
// account taken out of all of them.
#include "settings/AccountLists.h"

#include "AccountSids.h"
#include "ComputerName.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Text.h"

namespace gui::common {

namespace {

// This order is also the order of the rows in mvRows and of the writes, so when one write fails,
// the kinds before it are already stored.
constexpr AccountKind kKinds[] = {AccountKind::User, AccountKind::LocalGroup, AccountKind::DomainGroup};
constexpr REGSAM kReadWrite = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

const settings::Setting& listSetting(AccountKind kind) {
  switch (kind) {
    case AccountKind::User:
      return settings::kUsersList;
    case AccountKind::LocalGroup:
      return settings::kLocalGroupsList;
    case AccountKind::DomainGroup:
      return settings::kGroupsList;
  }
  // Reached only by a value that none of the cases names.
  return settings::kUsersList;
}

// Reads the lists of an open key (converted first when it may be written).
void readLists(Registry& key, AccountLists& lists) {
  // The conversion has to come before the loop, which looks only at the newer values.
  gvMigrateAccountLists(key.hKey, ComputerName::gzGetName());
  for (AccountKind kind : kKinds) {
    std::vector<std::string> list;
    // Entries are appended, so the caller passes empty lists. A value that fails to read is passed
    // over and the other kinds are still read.
    if (settings::glReadList(key.hKey, listSetting(kind), list) == ERROR_SUCCESS) {
      for (std::string& entry : list)
        if (!entry.empty()) lists.of(kind).push_back(std::move(entry));
    }
  }
}

// The whole entry is compared, domain included: "DOM\Anna" equals "dom\anna" but not "Anna".
bool sameAccount(const std::string& a, const std::string& b) { return plat::asciiLower(a) == plat::asciiLower(b); }

// Leaves the registry's result in key.lastResult, which the callers return when this gives false.
bool writeList(Registry& key, AccountKind kind, const std::vector<std::string>& list) {
  key.lastResult = settings::glWriteList(key.hKey, listSetting(kind), list);
  return key.lastResult == ERROR_SUCCESS;
}

}  // namespace

const char* gzAccountListValue(AccountKind kind) { return listSetting(kind).value; }

// In these four functions the users list stands for all three kinds, because one key holds the
// three values side by side.
std::string gzWinUsersKey() { return settings::gzSettingKey(settings::kUsersList, settings::kListsOfLogIns); }
std::string gzCanCreateKey() { return settings::gzSettingKey(settings::kUsersList, settings::kListsOfCreate); }
std::string gzCanAttachToKey() { return settings::gzSettingKey(settings::kUsersList, settings::kListsOfAttach); }
std::string gzVaultWinUsersKey(const std::string& vault) {
  return settings::gzSettingKey(settings::kUsersList, settings::kListsOfVaultLogIns, vault);
}

// Hands out the member itself, so a push or an erase through the result changes this object.
std::vector<std::string>& AccountLists::of(AccountKind kind) {
  return kind == AccountKind::User ? users : kind == AccountKind::LocalGroup ? localGroups : groups;
}

const std::vector<std::string>& AccountLists::of(AccountKind kind) const {
  return kind == AccountKind::User ? users : kind == AccountKind::LocalGroup ? localGroups : groups;
}

std::vector<AccountRow> AccountLists::mvRows() const {
  std::vector<AccountRow> rows;
  for (AccountKind kind : kKinds)
    for (const std::string& entry : of(kind)) rows.push_back({kind, entry});
  return rows;
}

bool gbReadAccountLists(const std::string& keyPath, AccountLists& lists) {
  // Emptied before the key is opened, so a failed open leaves nothing from an earlier call, and
  // because readLists appends.
  lists = AccountLists();
  Registry key;
  // Read-write when allowed, so the older form can be converted; read-only otherwise.
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ | KEY_SET_VALUE) &&
      !key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ))
    return false;
  readLists(key, lists);
  return true;
}

LONG glWriteAccountLists(const std::string& keyPath, const AccountLists& lists) {
  Registry key;
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, keyPath.c_str(), kReadWrite)) return key.lastResult;
  for (AccountKind kind : kKinds)
    if (!writeList(key, kind, lists.of(kind))) return key.lastResult;
  return ERROR_SUCCESS;
}

LONG glRemoveAccount(const std::string& keyPath, const std::string& accountName) {
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), kReadWrite))
    return key.lastResult == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : key.lastResult;
  AccountLists lists;
  readLists(key, lists);
  for (AccountKind kind : kKinds) {
    std::vector<std::string>& list = lists.of(kind);
    // A changed size is the sign that something was erased. Taking "DOM\Anna" out of {"DOM\Anna",
    // "dom\anna", "DOM\Bob"} goes from 3 entries to 1, so that list is written; a list that keeps
    // its size is left alone.
    const size_t before = list.size();
    std::erase_if(list, [&](const std::string& e) { return sameAccount(e, accountName); });
    if (list.size() != before && !writeList(key, kind, list)) return key.lastResult;
  }
  return ERROR_SUCCESS;
}

LONG glAddAccount(const std::string& keyPath, AccountKind kind, const std::string& accountName) {
  Registry key;
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, keyPath.c_str(), kReadWrite)) return key.lastResult;
  AccountLists lists;
  readLists(key, lists);
  std::vector<std::string>& list = lists.of(kind);
  // Only the list of the given kind is searched, so the same name under another kind does not stop
  // the addition. A match returns before any of the lists is written.
  for (const std::string& e : list)
    if (sameAccount(e, accountName)) return ERROR_SUCCESS;
  list.push_back(accountName);
  // The other two lists are written too, so the key holds all three afterwards.
  for (AccountKind k : kKinds)
    if (!writeList(key, k, lists.of(k))) return key.lastResult;
  return ERROR_SUCCESS;
}

}  // namespace gui::common
