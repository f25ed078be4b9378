#include "wizard/AccountPicker.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <mutex>

#include "ComputerName.h"
#include "platform/Text.h"
#include "wizard/SetupPages.h"

namespace gui::wizard {

std::string AccountRow::mzText() const {
  const size_t slash = accountName.find('\\');
  const std::string shortName =
      slash == std::string::npos || slash == 0 ? accountName : accountName.substr(slash + 1);
  return shortName + " (" + accountName + ")";
}

int AccountRow::miEntryCode() const {
  switch (kind) {
    case AccountKind::User:
      return 1;
    case AccountKind::LocalGroup:
      return 2;
    case AccountKind::DomainGroup:
      return 3;
  }
  return 0;
}

namespace {

std::string computer() {
  const std::string& name = ComputerName::gzGetName();
  return name.empty() ? std::string("LOCALHOST") : name;
}

// The account database through NSS. getpwent and getgrent walk shared state: one
// walk at a time.
class NssAccountLookup final : public IAccountLookup {
 public:
  std::vector<AccountRow> mvLocalAccounts() override {
    static std::mutex walk;
    std::lock_guard<std::mutex> lock(walk);
    std::vector<AccountRow> rows;
    const std::string prefix = computer() + "\\";
    setpwent();
    while (passwd* p = getpwent()) rows.push_back({AccountKind::User, prefix + p->pw_name});
    endpwent();
    setgrent();
    while (group* g = getgrent()) rows.push_back({AccountKind::LocalGroup, prefix + g->gr_name});
    endgrent();
    return rows;
  }

  std::optional<AccountRow> moFind(const std::string& typed) override {
    const size_t slash = typed.find('\\');
    const std::string domain = slash == std::string::npos ? std::string() : typed.substr(0, slash);
    const std::string name = slash == std::string::npos ? typed : typed.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    const bool local = domain.empty() || domain == "." || plat::asciiLower(domain) == plat::asciiLower(computer());
    if (local) {
      if (passwd* p = getpwnam(name.c_str())) return AccountRow{AccountKind::User, computer() + "\\" + p->pw_name};
      if (group* g = getgrnam(name.c_str())) return AccountRow{AccountKind::LocalGroup, computer() + "\\" + g->gr_name};
      return std::nullopt;
    }
    // A domain's account, as NSS names it through winbind ("DOMAIN\name").
    if (passwd* p = getpwnam(typed.c_str())) return AccountRow{AccountKind::User, p->pw_name};
    if (group* g = getgrnam(typed.c_str())) return AccountRow{AccountKind::DomainGroup, g->gr_name};
    return std::nullopt;
  }
};

std::shared_ptr<IAccountLookup>& lookupSlot() {
  static std::shared_ptr<IAccountLookup> slot;
  return slot;
}

}  // namespace

IAccountLookup& grAccountLookup() {
  static NssAccountLookup nss;
  if (lookupSlot()) return *lookupSlot();
  return nss;
}

void gvSetAccountLookupForTests(std::shared_ptr<IAccountLookup> lookup) { lookupSlot() = std::move(lookup); }

void AccountPicker::sortRows(std::vector<AccountRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AccountRow& a, const AccountRow& b) {
    return plat::asciiLower(a.mzText()) < plat::asciiLower(b.mzText());
  });
}

void AccountPicker::mvFillAll(IAccountLookup& lookup) {
  all_ = lookup.mvLocalAccounts();
  sortRows(all_);
}

void AccountPicker::mvLoad(int target, const std::vector<std::string>& entries) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  rows.clear();
  for (const std::string& e : entries) {
    if (e.empty() || e[0] < '1' || e[0] > '3') continue;
    rows.push_back({static_cast<AccountKind>(e[0] - '1'), e.substr(1)});
  }
  sortRows(rows);
}

void AccountPicker::mvCopy(int target, const std::vector<int>& allRows) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  std::vector<int> sorted = allRows;
  std::sort(sorted.begin(), sorted.end());
  for (int i : sorted) {
    if (i < 0 || static_cast<size_t>(i) >= all_.size()) continue;
    const AccountRow& row = all_[static_cast<size_t>(i)];
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  sortRows(rows);
}

void AccountPicker::mvRemove(int target, std::vector<int> selected) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  std::sort(selected.rbegin(), selected.rend());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  for (int i : selected)
    if (i >= 0 && static_cast<size_t>(i) < rows.size()) rows.erase(rows.begin() + i);
}

int AccountPicker::miFind(const std::string& typed, IAccountLookup& lookup, Prompter& prompter) {
  const size_t b = typed.find_first_not_of(" \t"), e = typed.find_last_not_of(" \t");
  const std::string name = b == std::string::npos ? std::string() : typed.substr(b, e - b + 1);
  if (name.empty()) {
    gvTell(prompter, Tone::Warning, "Please enter a name.");
    return -1;
  }
  std::optional<AccountRow> found = lookup.moFind(name);
  if (!found) {
    gvTell(prompter, Tone::Warning, "Failed to look up the account name '" + name + "'.");
    return -1;
  }
  for (size_t i = 0; i < all_.size(); ++i)
    if (all_[i].kind == found->kind && plat::asciiLower(all_[i].accountName) == plat::asciiLower(found->accountName))
      return static_cast<int>(i);
  all_.push_back(*found);
  return static_cast<int>(all_.size() - 1);
}

std::vector<std::string> AccountPicker::mvEntries(int target) const {
  std::vector<std::string> out;
  for (const AccountRow& r : targets_.at(static_cast<size_t>(target))) out.push_back(r.mzEntry());
  return out;
}

}  // namespace gui::wizard
