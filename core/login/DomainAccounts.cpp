/*
 * Turns names typed at log-in, Kerberos principals and list entries into lookups on a global
 * catalog, and its answers into HRESULTs. User lookups meet in findUser, which fixes the domain,
 * searches for one matching entry and takes the final domain from that entry's DN. The list check
 * builds on this: it resolves the name first, then hands the resulting account and the domain
 * entries of the lists to the synchronisation's verdict. No state outlives a call. "Nothing found"
 * is mostly S_OK or S_FALSE with an empty output, so callers must look at the output as well as
 * the result.
 */
#include "login/DomainAccounts.h"

#include <ldap.h>

#include <memory>
#include <set>

#include "ComputerName.h"
#include "GlobalCatalog.h"
#include "dirsync/AllowedAccounts.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/DirectoryObjects.h"
#include "dirsync/GroupExpansion.h"
#include "login/WinGroupSearch.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

// The DNS name of a naming context made only of "dc=" parts ("dc=corvane,dc=test" is
// "corvane.test"); empty for any other.
std::string dnsNameOf(const std::string& namingContext) {
  // The prefix test below is exact, so it relies on the normalised DN for lower-case "dc=" and for
  // commas without spaces around them.
  const std::string normal = gzNormalizeDn(namingContext);
  std::string dns;
  size_t start = 0;
  while (start < normal.size()) {
    size_t end = normal.find(',', start);
    if (end == std::string::npos) end = normal.size();
    const std::string rdn = normal.substr(start, end - start);
    // One unfit part voids the whole name. Fewer than four characters means "dc=" without a value,
    // and a backslash marks an escape, where the split at a comma cannot be relied on.
    if (rdn.size() < 4 || rdn.compare(0, 3, "dc=") != 0 || rdn.find('\\') != std::string::npos) return {};
    dns += (dns.empty() ? "" : ".") + rdn.substr(3);
    // For "dc=corvane,dc=test" the first part ends at 10 and the next starts at 11; after it start
    // is 19, past the length of 18, and the loop ends.
    start = end + 1;
  }
  return dns;
}

// The domain of the map whose naming context is the realm's DNS name; empty when none.
std::string domainOfRealm(const GlobalCatalog& catalog, const std::string& realm) {
  for (const DirectoryDomain& d : catalog.mvDomains()) {
    const std::string dns = dnsNameOf(d.namingContext);
    // The empty test keeps a context that is not pure "dc=" from matching the empty realm of a
    // name such as "name@".
    if (!dns.empty() && plat::iequals(dns, realm)) return d.netbiosName;
  }
  return {};
}

bool knowsDomain(const GlobalCatalog& catalog, const std::string& domain) {
  for (const DirectoryDomain& d : catalog.mvDomains())
    if (plat::iequals(d.netbiosName, domain)) return true;
  return false;
}

// Opens the catalog; false (with `result` S_OK) when none is configured.
bool openCatalog(std::unique_ptr<GlobalCatalog>& catalog, HRESULT& result) {
  result = ghGetGlobalCatalog(catalog);
  // A missing configuration becomes S_OK so that callers can return result as it stands and still
  // report real failures.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    result = S_OK;
    return false;
  }
  return result == S_OK;
}

// The one user entry a name gives (see ghResolveDirectoryUser), with its domain: S_OK
// with `found`, kDirectoryNameNotUnique, or the search's failure.
HRESULT findUser(GlobalCatalog& catalog, const std::string& name, DirectoryEntry& entry, std::string& domain,
                 bool& found) {
  found = false;
  std::string account;
  dirsync::gvSplitDomainName(name, domain, account);
  if (domain.empty() && account.find('@') != std::string::npos) {
    const size_t at = account.rfind('@');
    domain = domainOfRealm(catalog, account.substr(at + 1));
    account = account.substr(0, at);
    if (domain.empty()) return S_OK;  // a realm without a domain here
  }
  if (account.empty()) return S_OK;
  // A domain the map does not know holds no directory account (this computer's
  // accounts included).
  if (!domain.empty() && !knowsDomain(catalog, domain)) return S_OK;
  int rc = LDAP_SUCCESS;
  const Found outcome = geFindOne(catalog, catalog.mvSearchBases(domain), dirsync::gzUserFilter(account),
                                  {"sAMAccountName"}, entry, rc, domain);
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  if (outcome == Found::Several) return kDirectoryNameNotUnique;
  if (outcome == Found::None) return S_OK;
  // The domain is replaced by the one the entry's DN lies in, which gives a bare name its domain.
  // An entry outside the map or without an account name counts as not found, since no
  // "DOMAIN\name" could be built from it.
  if (!catalog.mbDomainOfDn(entry.dn, domain) || entry.mzFirst("sAMAccountName").empty()) return S_OK;
  found = true;
  return S_OK;
}

// List entries that name an account of a domain (not this computer, not BUILTIN).
void addDomainEntries(const std::vector<std::string>& entries, std::vector<std::string>& out) {
  const std::string computer = ComputerName::gzGetName();
  for (const std::string& e : entries) {
    const size_t cut = e.find('\\');
    if (cut == std::string::npos) continue;
    const std::string domain = e.substr(0, cut);
    if (!gbIsThisComputer(domain, computer) && !plat::iequals(domain, "BUILTIN")) out.push_back(e);
  }
}

}  // namespace

std::string gzRealmOfDomain(const std::string& domain) {
  if (domain.empty()) return {};
  // Answered before the catalog is opened, so a dotted name works without one.
  if (domain.find('.') != std::string::npos) return plat::asciiUpper(domain);
  std::unique_ptr<GlobalCatalog> catalog;
  HRESULT result = S_OK;
  if (!openCatalog(catalog, result)) return {};
  for (const DirectoryDomain& d : catalog->mvDomains())
    if (plat::iequals(d.netbiosName, domain)) return plat::asciiUpper(dnsNameOf(d.namingContext));
  return {};
}

HRESULT ghResolveDirectoryUser(const std::string& name, std::string& account) {
  account.clear();
  std::unique_ptr<GlobalCatalog> catalog;
  HRESULT result = S_OK;
  if (!openCatalog(catalog, result)) return result;
  DirectoryEntry entry;
  std::string domain;
  bool found = false;
  result = findUser(*catalog, name, entry, domain, found);
  // Built from the directory's own account name, so the spelling may differ from what was typed.
  if (result == S_OK && found) account = domain + "\\" + entry.mzFirst("sAMAccountName");
  return result;
}

HRESULT ghResolvePrincipal(const std::string& principal, std::string& account) {
  account.clear();
  const size_t at = principal.rfind('@');
  // Only "name@REALM": a principal of several parts (a service) is no user.
  if (at == std::string::npos || at == 0 || principal.find('/') != std::string::npos ||
      principal.find('\\') != std::string::npos)
    return S_OK;
  // The principal goes on whole; having no backslash, it takes the realm branch of findUser, which
  // splits it at the same "@".
  return ghResolveDirectoryUser(principal, account);
}

HRESULT ghCheckDirectoryAccount(const std::string& account, const AccountLists& lists) {
  if (account.empty()) return E_KESH_LOGIN_FAILED;
  // GroupsList as the synchronisation reads it; a domain entry of the other two lists
  // names a directory user or group as well, since which list holds an entry does not
  // matter.
  std::vector<std::string> users, groups = lists.groups;
  // An entry of the users list goes into both lists, because "DOMAIN\name" does not tell whether
  // it names a user or a group.
  addDomainEntries(lists.users, users);
  addDomainEntries(lists.users, groups);
  addDomainEntries(lists.localGroups, groups);
  switch (geDirectoryUserVerdict(account, users, groups, true)) {
    case AccountVerdict::Allowed:
      return S_OK;
    case AccountVerdict::NotAllowed:
      return E_KESH_LOGIN_FAILED;
    case AccountVerdict::Unknown:
      break;
  }
  return E_FAIL;
}

HRESULT ghIsDirectoryNameListed(const std::string& name, const AccountLists& lists,
                                const std::function<void()>& beforeDirectory) {
  // The groups list is taken whole, so a bare group name in it is enough to go on to the
  // directory.
  std::vector<std::string> domainEntries = lists.groups;
  addDomainEntries(lists.users, domainEntries);
  addDomainEntries(lists.localGroups, domainEntries);
  if (domainEntries.empty()) return S_FALSE;
  std::string domain, account;
  dirsync::gvSplitDomainName(name, domain, account);
  // Only the local look-up uses the name without its realm; the directory is asked with the full
  // name further down.
  if (domain.empty() && account.find('@') != std::string::npos) account = account.substr(0, account.rfind('@'));
  if (account.empty() || (!domain.empty() && gbIsThisComputer(domain, ComputerName::gzGetName()))) return S_FALSE;
  LocalAccount local;
  if (gbLookUpLocalAccount(account, local)) return S_FALSE;
  // Placed after the local checks, so it does not run when they already settle the answer.
  if (beforeDirectory) beforeDirectory();
  std::string directoryAccount;
  const HRESULT resolved = ghResolveDirectoryUser(name, directoryAccount);
  // Tested ahead of FAILED so that an ambiguous name reads as not listed and not as a directory
  // failure.
  if (resolved == kDirectoryNameNotUnique) return S_FALSE;
  if (FAILED(resolved)) return resolved;
  if (directoryAccount.empty()) return S_FALSE;
  const HRESULT verdict = ghCheckDirectoryAccount(directoryAccount, lists);
  if (verdict == S_OK) return S_OK;
  return verdict == E_KESH_LOGIN_FAILED ? S_FALSE : E_FAIL;
}

HRESULT ghDirectoryUserGroups(const std::string& user, std::vector<std::string>& groups) {
  std::unique_ptr<GlobalCatalog> catalog;
  HRESULT result = S_OK;
  // Without a catalog the result is S_OK, which would pass for a user with no groups, so it is
  // turned into "none mapped".
  if (!openCatalog(catalog, result)) return FAILED(result) ? result : HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
  DirectoryEntry entry;
  std::string domain;
  bool found = false;
  result = findUser(*catalog, user, entry, domain, found);
  // An ambiguous name passes this line with found still false and ends as "none mapped" below.
  if (FAILED(result) && result != kDirectoryNameNotUnique) return result;
  if (!found) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);

  // Upward, breadth first: the groups whose "member" names an entry of this level.
  const std::vector<std::string> bases = catalog->mvSearchBases("");
  // Holds normalised DNs, starting with the user's own. For a user in A and A in B, level 0 finds
  // A, level 1 finds B, and level 2 finds nothing new and ends the climb.
  std::set<std::string> entered{gzNormalizeDn(entry.dn)};
  std::vector<std::string> level{entry.dn};
  size_t listed = 0;
  for (int depth = 0; depth < kMaxDirectoryNesting && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& dn : level) {
      for (const std::string& base : bases) {
        DirectorySearch search;
        search.base = base;
        // A DN may contain parentheses or backslashes, which unescaped would change the filter's
        // meaning.
        search.filter = "(&(objectCategory=group)(member=" + gzEscapeFilterValue(dn) + "))";
        search.attributes = {"sAMAccountName", "cn"};
        search.pageSize = kGroupSearchPageSize;
        const int rc = catalog->mrClient().miSearchPages(search, [&](std::vector<DirectoryEntry>& page) {
          for (const DirectoryEntry& g : page) {
            const std::string normal = gzNormalizeDn(g.dn);
            std::string groupDomain;
            // Skips a group already reached through another base or another member; without this,
            // two groups containing each other would be listed again at every level.
            if (normal.empty() || !entered.insert(normal).second) continue;
            // With a map present, a group outside its domains is dropped and its own parents are
            // not followed through it.
            if (!catalog->mvDomains().empty() && !catalog->mbDomainOfDn(g.dn, groupDomain)) continue;
            std::string name = g.mzFirst("sAMAccountName");
            if (name.empty()) name = g.mzFirst("cn");
            if (!name.empty()) groups.push_back(groupDomain.empty() ? name : groupDomain + "\\" + name);
            // A group without a usable name is not listed but is still climbed through.
            next.push_back(g.dn);
            // Returning false ends the paging; the check after the search then returns S_OK with
            // the list cut at the limit.
            if (++listed >= kMaxDirectoryMembers) return false;
          }
          return true;
        });
        // A base the server does not hold, or a size limit reached, does not end the walk. Other
        // errors do, and names already appended stay in groups.
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT && rc != LDAP_SIZELIMIT_EXCEEDED)
          return ghDirectoryResult(rc);
        if (listed >= kMaxDirectoryMembers) return S_OK;
      }
    }
    level = std::move(next);
  }
  return S_OK;
}

HRESULT ghDirectoryGroupDomain(const std::string& group, std::string& domain) {
  domain.clear();
  std::unique_ptr<GlobalCatalog> catalog;
  HRESULT result = S_OK;
  if (!openCatalog(catalog, result)) return result;
  std::string named, name;
  dirsync::gvSplitDomainName(group, named, name);
  if (name.empty() || (!named.empty() && !knowsDomain(*catalog, named))) return S_OK;
  DirectoryEntry entry;
  int rc = LDAP_SUCCESS;
  const Found outcome =
      geFindOne(*catalog, catalog->mvSearchBases(named), dirsync::gzGroupFilter(name), {"cn"}, entry, rc, named);
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  // None or several matches leave the domain empty from the start; here it is emptied again when
  // the group's DN lies in no domain of the map.
  if (outcome == Found::One && !catalog->mbDomainOfDn(entry.dn, domain)) domain.clear();
  return S_OK;
}
