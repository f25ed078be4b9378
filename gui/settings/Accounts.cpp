// Account rows, the resolution of typed names and the lookup over NSS.
#include "settings/Accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <mutex>

#include "AccountSids.h"
#include "ComputerName.h"
#include "platform/Text.h"

namespace gui::common {

// "PC\anna" gives "anna (PC\anna)", "anna" gives "anna (anna)", and "\anna" is kept whole on both
// sides.
std::string AccountRow::mzText() const {
  const size_t slash = accountName.find('\\');
  const std::string shortName = slash == std::string::npos || slash == 0 ? accountName : accountName.substr(slash + 1);
  return shortName + " (" + accountName + ")";
}

// There is no default case, so a compiler can warn when a kind is added without a code. The final
// 0 is reached only by a value outside the enumeration.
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

// The two numberings differ, so a cast would not do: a domain group is 3 as a NameKind but 2 as an
// AccountKind.
std::optional<AccountKind> goRowKindOf(NameKind kind) {
  switch (kind) {
    case NameKind::LocalGroup:
      return AccountKind::LocalGroup;
    case NameKind::LocalUser:
    case NameKind::DomainUser:
      return AccountKind::User;
    case NameKind::DomainGroup:
      return AccountKind::DomainGroup;
    case NameKind::Unresolved:
      break;
  }
  return std::nullopt;
}

namespace {

// The fallback keeps full names from starting with a bare backslash when the computer has no name.
std::string computer() {
  const std::string& name = ComputerName::gzGetName();
  return name.empty() ? std::string("LOCALHOST") : name;
}

// The well-known SID of a built-in group's name (letter case aside); empty for none.
std::string builtinSidOf(const std::string& name) {
  // Searches backwards: each of the four SIDs, S-1-5-32-544 to S-1-5-32-547, is turned into its
  // group name and compared with the one asked for.
  for (int rid = 544; rid <= 547; ++rid) {
    const std::string sid = "S-1-5-32-" + std::to_string(rid);
    if (plat::asciiLower(std::string(gzBuiltinGroupOfSid(sid))) == plat::asciiLower(name)) return sid;
  }
  return {};
}

// getpwnam_r and getgrnam_r with buffers that grow as the database asks.
bool userByName(const std::string& name, std::string& realName, uid_t& uid) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 4096 bytes up to 1 MiB; ERANGE at that size counts as not found.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    // The strings of the entry point into the local buffer, so the name is copied before
    // returning.
    realName = found->pw_name;
    uid = found->pw_uid;
    return true;
  }
}

// Works as userByName does; a group's entry also holds its member list, so large groups need the
// bigger buffers.
bool groupByName(const std::string& name, std::string& realName, gid_t& gid) {
  std::vector<char> buffer(4096);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    realName = found->gr_name;
    gid = found->gr_gid;
    return true;
  }
}

}  // namespace

bool gbResolveAccountName(const std::string& typed, ResolvedName& out) {
  out = ResolvedName();
  const size_t slash = typed.find('\\');
  std::string domain = slash == std::string::npos ? std::string() : typed.substr(0, slash);
  const std::string name = slash == std::string::npos ? typed : typed.substr(slash + 1);
  // Refuses "PC\" (no name) and "A\B\c" (a second backslash in the name part).
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  const std::string here = computer();
  // From here an empty domain means this computer or a bare name; `slash` still tells the two
  // apart.
  if (domain == "." || plat::asciiLower(domain) == plat::asciiLower(here)) domain.clear();

  // Tested before the account database is asked, so a BUILTIN name ends here, found or not.
  if (plat::asciiLower(domain) == "builtin") {
    const std::string sid = builtinSidOf(name);
    if (sid.empty()) return false;
    out = {NameKind::LocalGroup, name, "BUILTIN", sid};
    return true;
  }
  if (domain.empty()) {
    std::string real;
    uid_t uid = 0;
    gid_t gid = 0;
    // Users come before groups, so a name that both have means the user. A uid of 1000 gives a SID
    // ending in "-1000".
    if (userByName(name, real, uid)) {
      out = {NameKind::LocalUser, name, here, std::string(kLocalUserSidPrefix) + std::to_string(uid)};
      return true;
    }
    if (groupByName(name, real, gid)) {
      out = {NameKind::LocalGroup, name, here, std::string(kLocalGroupSidPrefix) + std::to_string(gid)};
      return true;
    }
    // Without this, "PC\anna" would go on to be looked up in USERDOMAIN, since its domain was
    // cleared above.
    if (slash != std::string::npos) return false;  // named this computer: nowhere else
    const char* userDomain = std::getenv("USERDOMAIN");
    if (!userDomain || !*userDomain) return false;
    domain = userDomain;
  }
  // A domain's account, as the account database names it ("DOMAIN\name").
  const std::string qualified = domain + "\\" + name;
  std::string real;
  uid_t uid = 0;
  gid_t gid = 0;
  // The same two lookups as above, now with the qualified name; only the kind and the domain
  // differ in the result.
  if (userByName(qualified, real, uid)) {
    out = {NameKind::DomainUser, name, domain, std::string(kLocalUserSidPrefix) + std::to_string(uid)};
    return true;
  }
  if (groupByName(qualified, real, gid)) {
    out = {NameKind::DomainGroup, name, domain, std::string(kLocalGroupSidPrefix) + std::to_string(gid)};
    return true;
  }
  return false;
}

namespace {

// The account database through NSS. getpwent and getgrent walk shared state: one
// walk at a time.
class NssAccountLookup final : public IAccountLookup {
 public:
  std::vector<AccountRow> mvLocalAccounts() override {
    // Static, so that all instances share the one lock, as they share the database's position.
    static std::mutex walk;
    std::lock_guard<std::mutex> lock(walk);
    std::vector<AccountRow> rows;
    const std::string prefix = computer() + "\\";
    // Rewinds the database, so the walk starts at the first entry. Each name is copied into its
    // row at once, because the next getpwent may overwrite the entry.
    setpwent();
    while (passwd* p = getpwent()) rows.push_back({AccountKind::User, prefix + p->pw_name});
    endpwent();
    setgrent();
    while (group* g = getgrent()) rows.push_back({AccountKind::LocalGroup, prefix + g->gr_name});
    endgrent();
    return rows;
  }

  // The row gets the full name, not the typed text: "anna" found on computer PC becomes "PC\anna".
  std::optional<AccountRow> moFind(const std::string& typed) override {
    ResolvedName found;
    if (!gbResolveAccountName(typed, found)) return std::nullopt;
    const std::optional<AccountKind> kind = goRowKindOf(found.kind);
    if (!kind) return std::nullopt;
    return AccountRow{*kind, found.mzFullName()};
  }
};

// Made at the first call, so it does not depend on the order in which files initialise their
// statics.
std::shared_ptr<IAccountLookup>& lookupSlot() {
  static std::shared_ptr<IAccountLookup> slot;
  return slot;
}

}  // namespace

// The slot is read at each call, so a replacement shows at the next one. A reference to a replaced
// lookup is valid only while something else still owns that lookup.
IAccountLookup& grAccountLookup() {
  static NssAccountLookup nss;
  if (lookupSlot()) return *lookupSlot();
  return nss;
}

void gvSetAccountLookupForTests(std::shared_ptr<IAccountLookup> lookup) { lookupSlot() = std::move(lookup); }

}  // namespace gui::common
