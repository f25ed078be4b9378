/*
 * Lists the users of a group by walking its members depth first in the global catalog and then
 * adding those of the local group of that name. ghExpandDirectoryGroup resolves the name and uses
 * one Expansion object for both sources, so the groups entered, the users listed and the count of
 * values read hold for the whole call. A batch of members is read in parallel, but judged and
 * appended by the calling thread alone; the texts therefore follow the member order and the sets
 * need no lock.
 */
#include "dirsync/GroupExpansion.h"

#include <ldap.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <set>
#include <unordered_set>

#include "ComputerName.h"
#include "LocalGroups.h"
#include "RangedValues.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/DirectoryObjects.h"
#include "dirsync/DirectoryRecord.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

using namespace dirsync;

namespace {

constexpr HRESULT kNameNotResolved = static_cast<HRESULT>(0x80072115u);  // ERROR_DS_NAME_ERROR_RESOLVING

// The logical names of the 28 texts, in text order (the user line text's order); the
// account name, the proxy list and the domain are handled by themselves.
std::array<std::string, ADUserInfo::kFieldCount> logicalNames() {
  std::array<std::string, ADUserInfo::kFieldCount> names;
  for (size_t i = 0; i < kUserLineOrder.size(); ++i) names[i] = gpPropertyName(kUserLineOrder[i]);
  return names;
}

// One value is given as it is, several each with a closing ";": "a" and "b" become "a;b;". The
// values are made single-line because each text is one line of the user line text, where a line
// feed inside a value would shift the fields after it.
std::string valueText(const DirectoryEntry& entry, const std::string& attribute) {
  if (attribute.empty()) return {};
  const std::vector<std::string>* values = entry.mpValues(attribute);
  if (!values || values->empty()) return {};
  if (values->size() == 1) return gzSingleLineText(values->front());
  std::string text;
  for (const std::string& v : *values) text += gzSingleLineText(v) + ";";
  return text;
}

// The state of one expansion. It refers to the caller's list and options, so both must outlive it.
class Expansion {
 public:
  Expansion(std::vector<std::string>& texts, const GroupExpansionOptions& options)
      : texts_(texts), options_(options), pairs_(gvParsePropertyMapping(options.fullDetails ? options.mapping : "")) {
    // The user principal name is read from its own attribute whatever the mapping says; the other
    // fields take the attribute the mapping gives them.
    const auto names = logicalNames();
    for (size_t i = 0; i < names.size(); ++i)
      mapped_[i] = kUserLineOrder[i] == ADUserInfo::UserPrincipalName ? std::string("userPrincipalName")
                                                                      : gzDropPlaceholderValue(names[i], pairs_);
    // These six serve the walk itself (group or user, disabled or not, account name) and the
    // three-text form. The mapped attributes are added without repeats, letter case aside, as LDAP
    // attribute names ignore case.
    attributes_ = {"objectClass", "objectCategory", "userAccountControl", "sAMAccountName", "displayName", "mail"};
    if (options_.fullDetails)
      for (const std::string& a : mapped_)
        if (!a.empty() && std::none_of(attributes_.begin(), attributes_.end(),
                                       [&](const std::string& x) { return plat::iequals(x, a); }))
          attributes_.push_back(a);
  }

  // Expands the group entry; S_OK, E_KESH_CANCELLED_BY_USER from the callback, or the
  // failure of a read.
  HRESULT mhExpand(GlobalCatalog& catalog, const std::string& dn, int depth) {
    // The normalized form lets two spellings of one name count as the same group; a name that
    // cannot be normalized stands for itself. A group reached by a second path also stops here,
    // not just one inside a cycle.
    const std::string identity = gzNormalizeDn(dn);
    if (!groups_.insert(identity.empty() ? dn : identity).second) return S_OK;  // entered before: a cycle
    std::vector<std::string> members;
    // The allowance is shared by all groups of the run: after 99,900 values the next group may
    // read 100. Reaching the limit is no failure; the members read up to it are still handled.
    const int rc = giReadAllValues(catalog.mrClient(), dn, "member", members, kMaxDirectoryMembers - read_);
    if (rc == LDAP_NO_SUCH_OBJECT) return S_OK;  // a nested group left behind in a list
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return ghDirectoryResult(rc);
    read_ += members.size();
    for (size_t first = 0; first < members.size(); first += kMemberBatch) {
      const size_t count = std::min(kMemberBatch, members.size() - first);
      if (options_.batchObserver) options_.batchObserver(count);
      // The batch's entries are read in parallel, each thread on a connection of its
      // own; each read writes only its own slot.
      std::vector<std::vector<DirectoryEntry>> read(count);
      // Every slot starts as a failure, so a thread without a connection leaves LDAP_OTHER behind
      // and the member is not mistaken for one that was read.
      std::vector<int> results(count, LDAP_OTHER);
      // Exceptions are caught inside the body, because one that escaped would cancel the rest of
      // the batch and leave parallel_for. Nested groups are entered after the batch is complete,
      // outside the parallel part.
      tbb::parallel_for(size_t{0}, count, [&](size_t k) {
        try {
          GlobalCatalog* own = mpForThisThread();
          if (!own) return;
          DirectorySearch search;
          search.base = members[first + k];
          search.scope = SearchScope::Base;
          search.attributes = attributes_;
          results[k] = own->mrClient().miSearch(search, read[k]);
        } catch (const std::exception&) {
          results[k] = LDAP_OTHER;
        }
      });
      // A member that is not there (a name left behind in the list) is passed over; a
      // member that could not be read fails the expansion, so that a user is never
      // left out of a group for a failure.
      for (size_t k = 0; k < count; ++k)
        if (results[k] != LDAP_SUCCESS && results[k] != LDAP_NO_SUCH_OBJECT) return ghDirectoryResult(results[k]);
      // Starts once the whole batch is known to be read, so a failed read adds none of the batch's
      // users.
      for (size_t k = 0; k < count; ++k) {
        // A base search finds one entry at most; a member that is not there has none.
        if (read[k].size() != 1) continue;
        const DirectoryEntry& entry = read[k].front();
        if (gbIsGroupEntry(entry)) {
          // The named group has depth 0, so groups down to depth 32 are expanded and one at depth
          // 33 is passed over without a failure.
          if (depth + 1 > kMaxDirectoryNesting) continue;
          const HRESULT hr = mhExpand(catalog, entry.dn, depth + 1);
          if (FAILED(hr)) return hr;
          continue;
        }
        if (!gbIsUserEntry(entry) || gbIsDisabledEntry(entry)) continue;
        const std::string account = entry.mzFirst("sAMAccountName");
        if (account.empty() || !users_.insert(account).second) continue;
        std::string domain;
        // A name outside the known domains gets the domain of the group, or the one typed by the
        // caller when that is unknown too.
        if (!catalog.mbDomainOfDn(entry.dn, domain)) domain = defaultDomain_;
        const HRESULT hr = mhAddUser(account, entry, domain);
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  // The users of a group of this computer's account database.
  HRESULT mhExpandLocal(const std::vector<std::string>& names) {
    const std::string computer = ComputerName::gzGetName();
    for (const std::string& account : names) {
      // Shares the set with the catalog's walk, so an account already listed from there is not
      // added again.
      if (account.empty() || !users_.insert(account).second) continue;
      DirectoryEntry entry;
      const std::string full = gzGetFullName(account, nullptr);
      // The full name is filed under the mapped attribute of the second text, where mhAddUser
      // looks for it with full details, so local users take the same way as directory users.
      if (!full.empty()) entry.attributes.push_back({mapped_[1], {full}});
      const HRESULT hr = mhAddUser(account, entry, computer);
      if (hr == E_KESH_CANCELLED_BY_USER) return hr;
    }
    return S_OK;
  }

  void mvSetDefaultDomain(std::string domain) { defaultDomain_ = std::move(domain); }

 private:
  // This thread's connection to the catalog, opened at its first use; null when it
  // cannot be opened.
  GlobalCatalog* mpForThisThread() {
    // Each thread has its own slot, so no lock is needed. A slot that stayed null is tried again
    // at the thread's next member.
    std::unique_ptr<GlobalCatalog>& slot = connections_.local();
    if (!slot) ghGetGlobalCatalog(slot);
    return slot.get();
  }

  HRESULT mhAddUser(const std::string& account, const DirectoryEntry& entry, const std::string& domain) {
    // Remembers where this user's texts begin, as the list also holds the earlier users: after two
    // users with full details it is 56, and the callback's record is built from texts 56 to 83.
    const size_t start = texts_.size();
    std::string fullName = valueText(entry, options_.fullDetails ? mapped_[1] : "displayName");
    texts_.push_back(account);
    texts_.push_back(fullName.empty() ? account : fullName);
    texts_.push_back(valueText(entry, options_.fullDetails ? mapped_[2] : "mail"));
    if (!options_.fullDetails) return S_OK;
    for (size_t i = 3; i < ADUserInfo::kFieldCount; ++i) {
      const ADUserInfo::Field f = kUserLineOrder[i];
      if (f == ADUserInfo::ProxyAddresses) {
        std::string list;
        // Each value gets a closing ";", even a single one, so that gvSplitAccountText treats the
        // text as a list.
        if (const std::vector<std::string>* values = entry.mpValues(mapped_[i]))
          for (const std::string& v : *values) list += gzSingleLineText(v) + ";";
        texts_.push_back(list);
      } else if (f == ADUserInfo::ProxyAddresses1) {
        // A name that came through the mapping unchanged means that nothing is mapped; "@" then
        // lets the proxy split choose the third address.
        texts_.push_back(plat::iequals(mapped_[i], "proxyAddresses1") ? std::string(kNoMailAddress)
                                                                      : valueText(entry, mapped_[i]));
      } else if (f == ADUserInfo::Domain) {
        texts_.push_back(domain);
      } else {
        texts_.push_back(valueText(entry, mapped_[i]));
      }
    }
    if (!options_.callback) return S_OK;
    std::string lines;
    // 28 texts, each ended by a line feed, are exactly one group for ghCollectUserAttributes, so
    // `records` holds one record.
    for (size_t i = start; i < texts_.size(); ++i) lines += texts_[i] + "\n";
    std::vector<ADUserInfo> records;
    ghCollectUserAttributes(lines, records);
    // Any other answer of the callback, a failure included, counts as S_OK and the walk goes on.
    return options_.callback(records) == E_KESH_CANCELLED_BY_USER ? E_KESH_CANCELLED_BY_USER : S_OK;
  }

  std::vector<std::string>& texts_;
  const GroupExpansionOptions& options_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::array<std::string, ADUserInfo::kFieldCount> mapped_;
  std::vector<std::string> attributes_;
  std::set<std::string> groups_;
  std::unordered_set<std::string> users_;  // account names, compared exactly
  // Member values read so far, over all groups of the run.
  size_t read_ = 0;
  tbb::enumerable_thread_specific<std::unique_ptr<GlobalCatalog>> connections_;
  std::string defaultDomain_;
};

// An empty domain and "." mean this computer as well as its own name does; an unknown computer
// name matches no domain.
bool namesThisComputer(const std::string& domain) {
  const std::string computer = ComputerName::gzGetName();
  return domain.empty() || domain == "." || (!computer.empty() && plat::iequals(domain, computer));
}

}  // namespace

HRESULT ghExpandDirectoryGroup(const std::string& groupName, std::vector<std::string>& texts,
                               const GroupExpansionOptions& options) {
  std::string domain, name;
  gvSplitDomainName(groupName, domain, name);
  if (name.empty()) return kNameNotResolved;
  Expansion expansion(texts, options);
  expansion.mvSetDefaultDomain(domain);
  bool known = false;
  // A failure of the catalog look-up is held back, because the local account database may still
  // know the group; it is returned only when that does not.
  HRESULT failure = S_OK;

  std::unique_ptr<GlobalCatalog> catalog;
  const HRESULT opened = ghGetGlobalCatalog(catalog);
  if (opened == S_OK) {
    DirectoryEntry group;
    int rc = LDAP_SUCCESS;
    const Found outcome =
        geFindOne(*catalog, gvBasesOf(*catalog, domain), gzGroupFilter(name), {"objectClass"}, group, rc);
    if (outcome == Found::Failed) failure = ghDirectoryResult(rc);
    if (outcome == Found::One) {
      known = true;
      std::string groupDomain;
      if (catalog->mbDomainOfDn(group.dn, groupDomain)) expansion.mvSetDefaultDomain(groupDomain);
      const HRESULT hr = expansion.mhExpand(*catalog, group.dn, 0);
      // A failure inside the group ends the call here, before the local database is asked, since
      // the list would not be whole.
      if (FAILED(hr)) return hr;
    }
  } else if (opened != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    // The one result excluded above leaves `failure` at S_OK, so a group that the local database
    // does not know either ends as an unresolved name.
    failure = opened;
  }
  catalog.reset();

  std::string localDomain, localName;
  gvSplitDomainName(groupName, localDomain, localName);
  if (namesThisComputer(localDomain)) {
    std::vector<std::string> members;
    if (gbLocalGroupMemberNames(localName, members, kMaxDirectoryMembers)) {
      known = true;
      const HRESULT hr = expansion.mhExpandLocal(members);
      if (hr == E_KESH_CANCELLED_BY_USER) return hr;
    }
  }
  if (known) return S_OK;
  return FAILED(failure) ? failure : kNameNotResolved;
}
