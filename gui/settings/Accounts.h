// Accounts as the settings name them: the rows of the account lists (who may create
// vaults, who may attach to them, which system accounts may log in), and the
// resolution of a name an administrator types into the account it means.
//
// An account is written "DOMAIN\name": this computer's accounts under the computer's
// name, the built-in groups under "BUILTIN", a domain's accounts under the domain's
// name as the system's account database (NSS: files, LDAP through sssd, winbind) gives
// them. Three numberings meet here, and each conversion between them is in this file
// once:
//   - the list kind of a row (AccountKind, also the registry list it goes into:
//     0 UsersList, 1 LocalGroupsList, 2 GroupsList);
//   - the kind a resolution finds (NameKind: 1 local group, 2 local user, 3 domain
//     group, 4 domain user, 0 nothing found);
//   - the setup wizard's entry codes (1 user, 2 local group, 3 domain group).
//
// Qt-free: the settings' presenters, the wizard's pages and their tests use it alike.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui::common {

enum class AccountKind : int { User = 0, LocalGroup = 1, DomainGroup = 2 };

struct AccountRow {
  AccountKind kind = AccountKind::User;
  std::string accountName;  // "DOMAIN\name"; empty when the look-up failed

  // "name (DOMAIN\name)": the part after the first backslash, then the full name (a
  // name without a backslash, or one that starts with it, is shown whole).
  std::string mzText() const;
  // The wizard's entry code: 1, 2 or 3 by kind.
  int miEntryCode() const;
  // The wizard's entry: the code, then the full name.
  std::string mzEntry() const { return std::to_string(miEntryCode()) + accountName; }
  // Same kind and the same name, letter case counting.
  bool operator==(const AccountRow& o) const { return kind == o.kind && accountName == o.accountName; }
};

// What a resolution found.
enum class NameKind : int { Unresolved = 0, LocalGroup = 1, LocalUser = 2, DomainGroup = 3, DomainUser = 4 };

struct ResolvedName {
  NameKind kind = NameKind::Unresolved;
  std::string name;    // the name part as it was typed
  std::string domain;  // the domain as the account database gives it
  std::string sid;     // "S-1-22-1-<uid>", "S-1-22-2-<gid>", or a built-in group's SID
  // "DOMAIN\name".
  std::string mzFullName() const { return domain + "\\" + name; }
};

// The list kind of a resolved account: users (local or domain) are kind User, local
// groups LocalGroup, domain groups DomainGroup; nothing for Unresolved.
std::optional<AccountKind> goRowKindOf(NameKind kind);

// Resolves a typed name ("name", "COMPUTER\name", "BUILTIN\group" or "DOMAIN\name"):
//   1. a name qualified with this computer's name (letter case aside) or "." is looked
//      up alone; the built-in groups (Administrators, Users, Guests, Power Users) are
//      found under "BUILTIN";
//   2. a bare name, or one of this computer, is looked for among this computer's users,
//      then its groups (getpwnam, getgrnam): kind LocalUser or LocalGroup, the domain
//      the computer's name;
//   3. else a bare name takes the domain of USERDOMAIN (when set), and a domain-qualified
//      name is asked of the account database as "DOMAIN\name" (winbind's and sssd's
//      form): DomainUser or DomainGroup, the domain as typed.
// False, with `out` cleared, when nothing answers to the name.
bool gbResolveAccountName(const std::string& typed, ResolvedName& out);

// Where the accounts come from: this computer's account database through NSS by
// default; tests put another in (gvSetAccountLookupForTests).
class IAccountLookup {
 public:
  virtual ~IAccountLookup() = default;
  // This computer's users, then its groups, each "<COMPUTER>\name".
  virtual std::vector<AccountRow> mvLocalAccounts() = 0;
  // The account a typed name means (gbResolveAccountName for the NSS lookup); none
  // when nothing answers to it.
  virtual std::optional<AccountRow> moFind(const std::string& typed) = 0;
};

// The lookup the pages and dialogs use: the one set for tests, else NSS.
IAccountLookup& grAccountLookup();
// A test hook: replaces the lookup (null restores NSS).
void gvSetAccountLookupForTests(std::shared_ptr<IAccountLookup> lookup);

}  // namespace gui::common
