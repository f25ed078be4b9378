// The account picker of the setup wizard's access and system-account pages, without a
// window: the list of this computer's users and groups, one or more target lists, and
// the operations of the page's buttons (copy into a target, remove from it, find an
// account by name). The answers keep a chosen account as an entry: one digit for its
// kind (1 a user, 2 a group of this computer, 3 a group of a domain) and its full name
// "DOMAIN\name".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/Prompter.h"

namespace gui::wizard {

enum class AccountKind : int { User = 0, LocalGroup = 1, DomainGroup = 2 };

struct AccountRow {
  AccountKind kind = AccountKind::User;
  std::string accountName;  // "DOMAIN\name"; empty when the look-up failed

  // "name (DOMAIN\name)": the part after the first backslash, then the full name.
  std::string mzText() const;
  // 1, 2 or 3 by kind.
  int miEntryCode() const;
  // The answers' entry: the code, then the full name.
  std::string mzEntry() const { return std::to_string(miEntryCode()) + accountName; }
  // Same kind and the same name, letter case counting.
  bool operator==(const AccountRow& o) const { return kind == o.kind && accountName == o.accountName; }
};

// Where the accounts come from: this computer's account database through NSS by
// default; tests put another in (gvSetAccountLookupForTests).
class IAccountLookup {
 public:
  virtual ~IAccountLookup() = default;
  // This computer's users, then its groups, each "<COMPUTER>\name".
  virtual std::vector<AccountRow> mvLocalAccounts() = 0;
  // The account a typed name means ("name", "COMPUTER\name" or "DOMAIN\name"); none
  // when nothing answers to it.
  virtual std::optional<AccountRow> moFind(const std::string& typed) = 0;
};

// The lookup the pages use: the one set for tests, else NSS (getpwent, getgrent,
// getpwnam, getgrnam; a "DOMAIN\name" of another domain as NSS's winbind names it).
IAccountLookup& grAccountLookup();
// A test hook: replaces the lookup (null restores NSS).
void gvSetAccountLookupForTests(std::shared_ptr<IAccountLookup> lookup);

class AccountPicker {
 public:
  explicit AccountPicker(int targetCount) : targets_(targetCount) {}

  // Fills the list of all accounts from the lookup, sorted by text.
  void mvFillAll(IAccountLookup& lookup);
  // Loads a target list from entries; an entry whose code is not 1, 2 or 3 is dropped.
  void mvLoad(int target, const std::vector<std::string>& entries);
  // Copies the rows of the all-accounts list given into a target, except those it holds
  // already; the target is sorted again.
  void mvCopy(int target, const std::vector<int>& allRows);
  // Removes the rows given from a target.
  void mvRemove(int target, std::vector<int> rows);
  // Finds a typed name: an empty name or one nothing answers to is told through the
  // prompter and gives -1. A name listed already (kind and name, letter case aside) is
  // that row; otherwise a new row is appended at the end of the all-accounts list.
  // The row's index in the all-accounts list.
  int miFind(const std::string& typed, IAccountLookup& lookup, Prompter& prompter);
  // The entries of a target, in its order.
  std::vector<std::string> mvEntries(int target) const;

  const std::vector<AccountRow>& all() const { return all_; }
  const std::vector<AccountRow>& target(int i) const { return targets_.at(static_cast<size_t>(i)); }

 private:
  static void sortRows(std::vector<AccountRow>& rows);
  std::vector<AccountRow> all_;
  std::vector<std::vector<AccountRow>> targets_;
};

}  // namespace gui::wizard
