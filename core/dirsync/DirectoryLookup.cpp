/*
 * Answers questions about single names by searching the global catalog: does the name exist, is
 * the account enabled, is the user in a group. The public look-ups share one path: split the name,
 * open a catalog, choose the search bases, and let geFindOne run an escaped filter that must match
 * one object. A full user read then goes through fillRecord and after it completeRecord, in that
 * order, because the second only fills what the first left empty. Output flags are set to false
 * before anything can fail. The only changeable state shared between calls is the answer hook,
 * guarded by its mutex.
 */
#include "dirsync/DirectoryLookup.h"

#include <ldap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "RangedValues.h"
#include "dirsync/DirectoryObjects.h"
#include "dirsync/DirectoryRecord.h"
#include "dirsync/GroupExpansion.h"
#include "platform/Com.h"
#include "platform/Text.h"

namespace dirsync {

namespace {

// True when one value of the attribute matches one of the wanted names, without regard to letter
// case; a missing attribute gives false.
bool hasValue(const DirectoryEntry& entry, const char* attribute, std::initializer_list<const char*> wanted) {
  if (const std::vector<std::string>* values = entry.mpValues(attribute))
    for (const std::string& v : *values)
      for (const char* w : wanted) {
        // objectCategory holds a short name ("person") or, in Active Directory, the DN
        // of the category ("CN=Person,CN=Schema,...").
        if (plat::asciiIEquals(v, w)) return true;
        // The comma closes the name: "CN=Person,CN=Schema,..." matches "person", while a category
        // that merely begins with those letters, such as "CN=Person-X,...", does not.
        if (plat::asciiStartsWithNoCase(v, std::string("cn=") + w + ",")) return true;
      }
  return false;
}

}  // namespace

// In Active Directory a computer account also has the class user, so the category person is needed
// to keep computers out. The name may match by either attribute; if it is one user's principal
// name and another's account name, two objects answer and the name is not unique.
std::string gzUserFilter(std::string_view name) {
  const std::string value = gzEscapeFilterValue(name);
  return "(&(objectClass=user)(objectCategory=person)(|(userPrincipalName=" + value + ")(sAMAccountName=" + value +
         ")))";
}

// The common name counts as well as the account name, so one group's common name equal to another
// group's account name yields two matches.
std::string gzGroupFilter(std::string_view name) {
  const std::string value = gzEscapeFilterValue(name);
  return "(&(objectCategory=group)(|(sAMAccountName=" + value + ")(cn=" + value + ")))";
}

void gvSplitDomainName(std::string_view text, std::string& domain, std::string& name) {
  // Cuts at the first backslash: "CORP\anna" gives "CORP" and "anna", while a principal name stays
  // whole with an empty domain. "CORP\" gives an empty name, which the look-ups answer as not
  // found before they open a connection.
  const size_t cut = text.find('\\');
  domain = cut == std::string_view::npos ? std::string() : std::string(text.substr(0, cut));
  name = std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::vector<std::string> gvBasesOf(GlobalCatalog& catalog, std::string_view domain) {
  // With a known domain map a given domain is compared with the NetBIOS names only and yields one
  // base or none. An empty map cannot rule a domain out, so the choice then falls to the catalog.
  if (!domain.empty() && !catalog.mvDomains().empty()) {
    for (const DirectoryDomain& d : catalog.mvDomains())
      if (plat::iequals(d.netbiosName, domain)) return {d.namingContext};
    return {};
  }
  return catalog.mvSearchBases(domain);
}

// Either attribute is enough, so the entry must have been read with at least one of them. The
// class names cover Active Directory as well as the standard LDAP group classes.
bool gbIsGroupEntry(const DirectoryEntry& entry) {
  return hasValue(entry, "objectClass", {"group", "groupOfNames", "groupOfUniqueNames"}) ||
         hasValue(entry, "objectCategory", {"group"});
}

bool gbIsUserEntry(const DirectoryEntry& entry) {
  return hasValue(entry, "objectClass", {"user", "person", "inetOrgPerson"}) ||
         hasValue(entry, "objectCategory", {"person"});
}

// The attribute is decimal text: 514 is 512 + 2, so bit 2 is set and the account is disabled,
// while 512 is not. A missing, overflowing or not fully numeric value counts as not disabled.
bool gbIsDisabledEntry(const DirectoryEntry& entry) {
  const std::string control = entry.mzFirst("userAccountControl");
  if (control.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long flags = std::strtoll(control.c_str(), &end, 10);
  return errno == 0 && end && *end == 0 && (static_cast<unsigned long long>(flags) & 0x2u) != 0;
}

}  // namespace dirsync

using namespace dirsync;

namespace {

// The record fields a full read fills from a column, with the logical names whose
// mapped attribute they take.
const std::span<const ADUserInfo::Field> kReadFields = gaUserAttributeFields();

// A column's text: one value single-line; several each followed by ";".
std::string columnText(const std::vector<std::string>& values) {
  // A single value gets no separator, so "a" stays "a", while "a" and "b" become "a;b;".
  if (values.size() == 1) return gzSingleLineText(values.front());
  std::string text;
  for (const std::string& v : values) text += gzSingleLineText(v) + ";";
  return text;
}

// `mapped` holds, at each field's index, the attribute to read for it. The entry must have been
// searched with these attributes, as nothing is fetched here.
void fillRecord(GlobalCatalog& catalog, const DirectoryEntry& user,
                const std::array<std::string, ADUserInfo::kFieldCount>& mapped, ADUserInfo& info) {
  info.mvReset();
  std::string domain;
  if (catalog.mbDomainOfDn(user.dn, domain)) info[ADUserInfo::Domain] = domain;
  for (ADUserInfo::Field f : kReadFields) {
    // Both proxy-address fields follow their own rules below, and the general copy would put the
    // raw list into them.
    if (f == ADUserInfo::ProxyAddresses || f == ADUserInfo::ProxyAddresses1) continue;
    if (mapped[f].empty()) continue;
    if (const std::vector<std::string>* values = user.mpValues(mapped[f]); values && !values->empty())
      info[f] = columnText(*values);
  }
  // The second and third address: the split of the whole proxy list, unless the
  // mapping names other attributes for them.
  const std::vector<std::string>* proxies = user.mpValues(mapped[ADUserInfo::ProxyAddresses]);
  if (plat::iequals(mapped[ADUserInfo::ProxyAddresses], "proxyAddresses")) {
    std::string list;
    if (proxies)
      for (const std::string& p : *proxies) list += gzSingleLineText(p) + ";";
    // The split also takes the Mail field, so it has to come after the loop that fills Mail.
    gvSplitAccountText(list, info[ADUserInfo::Mail], info[ADUserInfo::ProxyAddresses],
                       info[ADUserInfo::ProxyAddresses1]);
  } else if (proxies && !proxies->empty()) {
    info[ADUserInfo::ProxyAddresses] = columnText(*proxies);
  }
  // "proxyAddresses1" is the name that stands for no redirection. This comes after the split so
  // that a redirected third address replaces the one the split found.
  if (!plat::iequals(mapped[ADUserInfo::ProxyAddresses1], "proxyAddresses1"))
    if (const std::vector<std::string>* third = user.mpValues(mapped[ADUserInfo::ProxyAddresses1]);
        third && !third->empty())
      info[ADUserInfo::ProxyAddresses1] = columnText(*third);
}

// The fields the user's own entry completes while they are empty, after the catalog's
// answer: what a global catalog need not hold (its partial attribute set). Every field read
// from an attribute (gaUserAttributeFields) but the names, the e-mail addresses (the two
// proxy-address fields have rules of their own) and the principal name.
constexpr bool completedFromOwnEntry(ADUserInfo::Field f) {
  switch (f) {
    case ADUserInfo::AccountName:
    case ADUserInfo::DisplayName:
    case ADUserInfo::Surname:
    case ADUserInfo::Mail:
    case ADUserInfo::ProxyAddresses:
    case ADUserInfo::ProxyAddresses1:
    case ADUserInfo::UserPrincipalName:
    case ADUserInfo::Domain:
      return false;
    // A field added later is completed from the user's own entry unless it is listed above.
    default:
      return true;
  }
}

std::mutex answerHookLock;
std::function<void(DirectoryEntry&)> answerHook;

void runAnswerHook(DirectoryEntry& entry) {
  std::function<void(DirectoryEntry&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that sets another
    // hook does not deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> hold(answerHookLock);
    hook = answerHook;
  }
  if (hook) hook(entry);
}

// LDAP attribute names ignore letter case, so two fields mapped to "mail" and "Mail" ask for it
// once. Both still get their value, since each reads the answer by its own mapped name.
void addAttribute(std::vector<std::string>& attributes, const std::string& name) {
  if (!name.empty() &&
      std::none_of(attributes.begin(), attributes.end(), [&](const std::string& a) { return plat::iequals(a, name); }))
    attributes.push_back(name);
}

// Completes the fields of a full read that are still empty from the user's own entry,
// read by the distinguished name the catalog gave (a base read: the name is used as
// the server wrote it, so no value of it is unescaped or rebuilt). Every failure leaves
// the record as the catalog's answer left it.
void completeRecord(GlobalCatalog& catalog, const std::string& dn,
                    const std::array<std::string, ADUserInfo::kFieldCount>& mapped, ADUserInfo& info) {
  const bool splitProxies = plat::iequals(mapped[ADUserInfo::ProxyAddresses], "proxyAddresses");
  std::vector<std::string> attributes;
  // Only attributes of empty fields are requested, so a record that is already complete costs no
  // second search.
  for (ADUserInfo::Field f : gaUserAttributeFields())
    if (completedFromOwnEntry(f) && info[f].empty()) addAttribute(attributes, mapped[f]);
  if (info[ADUserInfo::ProxyAddresses].empty()) addAttribute(attributes, mapped[ADUserInfo::ProxyAddresses]);
  if (info[ADUserInfo::ProxyAddresses1].empty() &&
      !plat::iequals(mapped[ADUserInfo::ProxyAddresses1], "proxyAddresses1"))
    addAttribute(attributes, mapped[ADUserInfo::ProxyAddresses1]);
  if (attributes.empty() || dn.empty()) return;
  DirectorySearch search;
  search.base = dn;
  search.scope = SearchScope::Base;
  // With base scope this filter, which every entry matches, returns just the entry named by the
  // DN.
  search.filter = "(objectClass=*)";
  search.attributes = attributes;
  std::vector<DirectoryEntry> entries;
  if (catalog.mrClient().miSearch(search, entries) != LDAP_SUCCESS || entries.size() != 1) return;
  const DirectoryEntry& own = entries.front();
  // Emptiness is tested again because two fields may share one attribute: it may have been
  // requested for one while the other already holds a value that must stay.
  for (ADUserInfo::Field f : gaUserAttributeFields())
    if (completedFromOwnEntry(f) && info[f].empty() && !mapped[f].empty())
      if (const std::vector<std::string>* values = own.mpValues(mapped[f]); values && !values->empty())
        info[f] = columnText(*values);
  const std::vector<std::string>* proxies = own.mpValues(mapped[ADUserInfo::ProxyAddresses]);
  if (info[ADUserInfo::ProxyAddresses].empty() && proxies && !proxies->empty()) {
    if (splitProxies) {
      std::string list;
      for (const std::string& p : *proxies) list += gzSingleLineText(p) + ";";
      // An empty third address is not known yet either: the split may fill it.
      std::string third = info[ADUserInfo::ProxyAddresses1].empty() ? "@" : info[ADUserInfo::ProxyAddresses1];
      gvSplitAccountText(list, info[ADUserInfo::Mail], info[ADUserInfo::ProxyAddresses], third);
      info[ADUserInfo::ProxyAddresses1] = third;
    } else {
      info[ADUserInfo::ProxyAddresses] = columnText(*proxies);
    }
  }
  if (info[ADUserInfo::ProxyAddresses1].empty() &&
      !plat::iequals(mapped[ADUserInfo::ProxyAddresses1], "proxyAddresses1"))
    if (const std::vector<std::string>* third = own.mpValues(mapped[ADUserInfo::ProxyAddresses1]);
        third && !third->empty())
      info[ADUserInfo::ProxyAddresses1] = columnText(*third);
}

}  // namespace

HRESULT ghDirectoryResult(int ldapResult) {
  if (ldapResult == LDAP_SUCCESS) return S_OK;
  // The first code is the client's own time-out, the second the server's report that its time
  // limit ran out.
  if (ldapResult == LDAP_TIMEOUT || ldapResult == LDAP_TIMELIMIT_EXCEEDED) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (ldapResult == LDAP_SERVER_DOWN || ldapResult == LDAP_CONNECT_ERROR)
    return static_cast<HRESULT>(0x8007203Au);  // ERROR_DS_SERVER_DOWN
  return E_FAIL;
}

// The answer is built in stages: the name is found first, and `found` is set before the record is
// filled, so trouble in completing the record changes neither `found` nor the result.
HRESULT ghLookupDirectoryObjects(const std::string& name, DirectoryObjectKind kind, bool& found, ADUserInfo* info,
                                 bool fullRead, const std::string* mapping) {
  found = false;
  std::string domain, lookup;
  gvSplitDomainName(name, domain, lookup);
  if (lookup.empty()) return S_OK;
  std::unique_ptr<GlobalCatalog> catalog;
  const HRESULT opened = ghGetGlobalCatalog(catalog);
  if (opened != S_OK) return opened;

  // For a group, or without `fullRead`, `info` is left untouched, not even reset.
  const bool record = info && fullRead && kind == DirectoryObjectKind::User;
  const auto pairs = gvParsePropertyMapping(record && mapping ? *mapping : std::string());
  std::array<std::string, ADUserInfo::kFieldCount> mapped;
  // Enough to prove that the object exists; a full read adds its mapped attributes to it.
  std::vector<std::string> attributes = {"objectClass"};
  if (record) {
    for (ADUserInfo::Field f : kReadFields) {
      // The principal name cannot be redirected by the mapping; the other fields take the
      // attribute their logical name is mapped to.
      mapped[f] = f == ADUserInfo::UserPrincipalName ? std::string("userPrincipalName")
                                                     : gzDropPlaceholderValue(gpPropertyName(f), pairs);
      if (!mapped[f].empty() && std::none_of(attributes.begin(), attributes.end(),
                                             [&](const std::string& a) { return plat::iequals(a, mapped[f]); }))
        attributes.push_back(mapped[f]);
    }
  }
  DirectoryEntry entry;
  int rc = LDAP_SUCCESS;
  const std::string filter = kind == DirectoryObjectKind::User ? gzUserFilter(lookup) : gzGroupFilter(lookup);
  const Found outcome = geFindOne(*catalog, gvBasesOf(*catalog, domain), filter, attributes, entry, rc);
  // `rc` is meaningful for a failed search; several matches get a code of their own, and what
  // remains besides one match is a plain "not found" with S_OK.
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  if (outcome == Found::Several) return kDirectoryNameNotUnique;
  if (outcome != Found::One) return S_OK;
  found = true;
  runAnswerHook(entry);
  if (record) {
    fillRecord(*catalog, entry, mapped, *info);
    completeRecord(*catalog, entry.dn, mapped, *info);
  }
  return S_OK;
}

HRESULT ghIsAccountEnabled(const std::string& name, bool& enabled) {
  enabled = false;
  std::string domain, lookup;
  gvSplitDomainName(name, domain, lookup);
  if (lookup.empty()) return S_OK;
  std::unique_ptr<GlobalCatalog> catalog;
  const HRESULT opened = ghGetGlobalCatalog(catalog);
  if (opened != S_OK) return opened;
  DirectoryEntry entry;
  int rc = LDAP_SUCCESS;
  const Found outcome =
      geFindOne(*catalog, gvBasesOf(*catalog, domain), gzUserFilter(lookup), {"userAccountControl"}, entry, rc);
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  // Several matches also leave `enabled` false with S_OK, whereas ghLookupDirectoryObjects reports
  // them with a code of its own.
  enabled = outcome == Found::One && !gbIsDisabledEntry(entry);
  return S_OK;
}

// Finds both entries first, since membership is decided by distinguished names, then walks down
// from the group until the user's name turns up. A user or group without exactly one match ends
// the call with S_OK and `member` false.
HRESULT ghIsUserInDirectoryGroup(const std::string& user, const std::string& group, bool& member) {
  member = false;
  std::string userDomain, userName, groupDomain, groupName;
  gvSplitDomainName(user, userDomain, userName);
  gvSplitDomainName(group, groupDomain, groupName);
  if (userName.empty() || groupName.empty()) return S_OK;
  std::unique_ptr<GlobalCatalog> catalog;
  const HRESULT opened = ghGetGlobalCatalog(catalog);
  if (opened != S_OK) return opened;
  int rc = LDAP_SUCCESS;
  DirectoryEntry userEntry, groupEntry;
  Found outcome =
      geFindOne(*catalog, gvBasesOf(*catalog, userDomain), gzUserFilter(userName), {"objectClass"}, userEntry, rc);
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  if (outcome != Found::One) return S_OK;
  outcome =
      geFindOne(*catalog, gvBasesOf(*catalog, groupDomain), gzGroupFilter(groupName), {"objectClass"}, groupEntry, rc);
  if (outcome == Found::Failed) return ghDirectoryResult(rc);
  if (outcome != Found::One) return S_OK;

  // Breadth first from the group; each group entered once, the depth bounded.
  const std::string wanted = gzNormalizeDn(userEntry.dn);
  // The starting group is entered at once, so a cycle such as A in B and B in A ends. Names are
  // normalised for comparing only; reads use the name as the server gave it.
  std::set<std::string> entered{gzNormalizeDn(groupEntry.dn)};
  std::vector<std::string> level{groupEntry.dn};
  size_t read = 0;
  // Depth 0 reads the group's direct members. For a user in B, with B in A, asking about A reads A
  // at depth 0, queues B, and finds the user at depth 1.
  for (int depth = 0; depth <= kMaxDirectoryNesting && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& dn : level) {
      std::vector<std::string> members;
      // The limit is one budget for the whole walk, not per group. The check after each group
      // returns once it is used up, so this unsigned subtraction cannot wrap.
      rc = giReadAllValues(catalog->mrClient(), dn, "member", members, kMaxDirectoryMembers - read);
      // These two codes do not end the walk: a size limit still leaves the values read so far to
      // be checked, and an entry that no longer exists has no members.
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && rc != LDAP_NO_SUCH_OBJECT)
        return ghDirectoryResult(rc);
      read += members.size();
      for (const std::string& m : members) {
        const std::string normal = gzNormalizeDn(m);
        if (!normal.empty() && normal == wanted) {
          member = true;
          return S_OK;
        }
        // A member reached by several paths is queued once, because insert reports true only for a
        // new name.
        if (!normal.empty() && entered.insert(normal).second) next.push_back(m);
      }
      if (read >= kMaxDirectoryMembers) return S_OK;
    }
    // Only the members that are groups have members of their own; the others answer
    // with none, which costs one read each.
    level = std::move(next);
  }
  return S_OK;
}

// A hook already running goes on with its own copy; the new one applies from the next found name.
void gvSetCatalogAnswerHook(std::function<void(DirectoryEntry&)> hook) {
  std::lock_guard<std::mutex> hold(answerHookLock);
  answerHook = std::move(hook);
}
