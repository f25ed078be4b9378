// The members of a domain group. The group's catalog entry (found by translating
// "DOMAIN\group" to its distinguished name) is walked through its "member" values; the
// system's account database is asked for a group of the same name as well, as the
// second view of the group. When the catalog names the group but its entry cannot be
// opened as a group, the account database's group is listed instead, in the simpler
// form that takes every member as it stands.
#include <grp.h>
#include <ldap.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "CWinSocketException.h"
#include "GlobalCatalog.h"
#include "base/ErrLog.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionWin.h"
#include "login/WinGroupMembers.h"
#include "platform/Com.h"
#include "platform/ForeignStack.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// Serves as the source of logged failures and as the function name that mvGetWinGroupUsers puts on
// every CWinSocketException leaving it.
constexpr const char* kSource = "LoginConnection::mvGetWinGroupUsers";
// The status the account database's listing reports for a group it does not know.
constexpr HRESULT kGroupNotFound = 2220;
// userAccountControl: the account is disabled.
constexpr unsigned long kAccountDisabled = 0x2;

// Cuts at the first backslash only: "CORP\ann" gives "ann", and a name without a backslash comes
// back whole.
std::string afterBackslash(const std::string& text) {
  const size_t cut = text.find('\\');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// True when one of the attribute's values matches one of the wanted names, letter case aside. An
// entry that lacks the attribute matches nothing.
bool hasValue(const DirectoryEntry& entry, const char* attribute, std::initializer_list<const char*> wanted) {
  if (const std::vector<std::string>* values = entry.mpValues(attribute))
    for (const std::string& v : *values)
      for (const char* w : wanted) {
        // objectCategory holds a short name ("person") or, in Active Directory, the DN of
        // the category ("CN=Person,CN=Schema,...").
        if (plat::asciiIEquals(v, w)) return true;
        // The closing comma makes the whole first component match: for "group" the prefix is
        // "cn=group,", which fits "CN=Group,CN=Schema,..." but not
        // "CN=Group-Policy-Container,...".
        const std::string prefix = std::string("cn=") + w + ",";
        if (plat::asciiStartsWithNoCase(v, prefix)) return true;
      }
  return false;
}

// Class or category alone is enough. Both gpOpen, which refuses other entries, and msReadMember,
// which sorts members by kind, rely on this test, so a change here alters which nested groups are
// walked.
bool isGroupEntry(const DirectoryEntry& entry) {
  return hasValue(entry, "objectClass", {"group", "groupOfNames", "groupOfUniqueNames"}) ||
         hasValue(entry, "objectCategory", {"group"});
}

// Asked only after isGroupEntry has said no, so an entry that fits both counts as a group. Active
// Directory contacts carry the class "person" and pass as well; expand drops those that have no
// sAMAccountName.
bool isUserEntry(const DirectoryEntry& entry) {
  return hasValue(entry, "objectClass", {"user", "person", "inetOrgPerson"}) ||
         hasValue(entry, "objectCategory", {"person"});
}

// The catalog connections of one listing: the listing's own (its thread), and one per
// thread of the parallel member reads, opened on first use there.
class CatalogSession {
 public:
  using Opener = std::function<std::unique_ptr<GlobalCatalog>()>;
  // `main` must not be null, since mrMain dereferences it unchecked. `open` is called from several
  // threads, possibly at once, so it must not change state that its calls share.
  CatalogSession(std::unique_ptr<GlobalCatalog> main, Opener open) : main_(std::move(main)), open_(std::move(open)) {}

  // Used by gpOpen and mbIsMember, which expand calls outside its parallel reads, so the workers
  // never share this connection.
  GlobalCatalog& mrMain() { return *main_; }
  // This thread's connection; null when it cannot be opened.
  GlobalCatalog* mpForThisThread() {
    // local() gives each thread a slot of its own, empty at first, so no lock is needed here.
    std::unique_ptr<GlobalCatalog>& slot = perThread_.local();
    // A failed open leaves the slot empty, and the thread's next member read tries to open again.
    if (!slot) slot = open_();
    return slot.get();
  }

 private:
  std::unique_ptr<GlobalCatalog> main_;
  Opener open_;
  // The slots belong to the session, not to the threads: worker connections stay open between
  // batches and nested groups, and go when the session is destroyed.
  tbb::enumerable_thread_specific<std::unique_ptr<GlobalCatalog>> perThread_;
};

// A group entry of the catalog.
class CatalogGroup : public WinGroupObject {
 public:
  // Reads the entry; null when it cannot be read or is no group.
  static std::unique_ptr<WinGroupObject> gpOpen(std::shared_ptr<CatalogSession> session, const std::string& dn) {
    // A base-scope search reads just the entry named by the DN, so any result count other than one
    // means there is nothing usable.
    DirectorySearch search;
    search.base = dn;
    search.scope = SearchScope::Base;
    search.attributes = {"objectClass", "objectCategory", "member"};
    std::vector<DirectoryEntry> entries;
    // The empty DN is refused before the search because in LDAP a base search on it addresses the
    // server's root entry.
    if (dn.empty() || session->mrMain().mrClient().miSearch(search, entries) != LDAP_SUCCESS || entries.size() != 1 ||
        !isGroupEntry(entries.front()))
      return nullptr;
    // A group without "member" values is still a valid group; it gets an empty list rather than a
    // null result.
    const std::vector<std::string>* members = entries.front().mpValues("member");
    return std::unique_ptr<WinGroupObject>(
        new CatalogGroup(std::move(session), dn, members ? *members : std::vector<std::string>()));
  }

  // The prefix keeps catalog and account database groups apart in the one set of walked
  // identities, so a group of the same name in the second view is not taken for a repeat.
  std::string mzIdentity() const override { return "catalog:" + identity_; }

  // Looks at direct members only; expand reaches nested ones by asking every group it walks. The
  // account name is translated within the group's own domain, and a failed translation counts as
  // "not a member".
  bool mbIsMember(const std::string& accountName) override {
    std::string domain, dn;
    if (!session_->mrMain().mbDomainOfDn(dn_, domain) ||
        !session_->mrMain().mbDnOfNt4Name(domain + "\\" + accountName, dn))
      return false;
    // Both DNs are normalized, so differences in spelling do not hide a match. An empty normalized
    // form must match nothing, or two DNs that cannot be normalized would pass as equal.
    const std::string wanted = gzNormalizeDn(dn);
    return std::any_of(members_.begin(), members_.end(),
                       [&](const std::string& m) { return !wanted.empty() && gzNormalizeDn(m) == wanted; });
  }

  std::vector<std::string> mvMembers(size_t limit) override {
    return {members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, members_.size()))};
  }

  // Runs on several threads at once for the same group. It therefore reads through the calling
  // thread's connection and changes no field of the group. An entry that cannot be read yields a
  // default WinGroupMember.
  WinGroupMember msReadMember(const std::string& reference) override {
    WinGroupMember member;
    GlobalCatalog* catalog = session_->mpForThisThread();
    if (!catalog) return member;
    DirectorySearch search;
    search.base = reference;
    search.scope = SearchScope::Base;
    search.attributes = {"objectClass", "objectCategory", "sAMAccountName",
                         "displayName", "mail",           "userAccountControl"};
    std::vector<DirectoryEntry> entries;
    if (reference.empty() || catalog->mrClient().miSearch(search, entries) != LDAP_SUCCESS || entries.size() != 1)
      return member;
    const DirectoryEntry& entry = entries.front();
    if (isGroupEntry(entry)) {
      member.kind = WinGroupMember::Kind::Group;
    } else if (isUserEntry(entry)) {
      member.kind = WinGroupMember::Kind::User;
      member.accountName = entry.mzFirst("sAMAccountName");
      member.fullName = entry.mzFirst("displayName");
      member.mail = entry.mzFirst("mail");
      // The attribute arrives as decimal text. "514" is 0x202 and has the 0x2 bit, so the account
      // is disabled; "512" is 0x200 and is not. Missing, overflowing or partly numeric text leaves
      // the account enabled.
      const std::string control = entry.mzFirst("userAccountControl");
      char* end = nullptr;
      errno = 0;
      const long long flags = std::strtoll(control.c_str(), &end, 10);
      member.disabled = !control.empty() && errno == 0 && end && *end == 0 &&
                        (static_cast<unsigned long long>(flags) & kAccountDisabled) != 0;
      catalog->mbDomainOfDn(reference, member.domain);
    }
    return member;
  }

  // The nested group shares this group's session, so descending a level needs no new log-in. Null,
  // for an unreadable entry or one that is no group, makes expand pass over it.
  std::unique_ptr<WinGroupObject> mpOpenGroup(const std::string& reference) override {
    return gpOpen(session_, reference);
  }

 private:
  CatalogGroup(std::shared_ptr<CatalogSession> session, std::string dn, std::vector<std::string> members)
      : session_(std::move(session)), dn_(std::move(dn)), members_(std::move(members)) {
    identity_ = gzNormalizeDn(dn_);
    // Without this fallback all groups whose DN cannot be normalized would share one identity, and
    // expand would walk only the first of them.
    if (identity_.empty()) identity_ = dn_;
  }

  std::shared_ptr<CatalogSession> session_;
  std::string dn_;
  std::string identity_;
  std::vector<std::string> members_;
};

// An error from the lookup and a name that is not found both give false; callers cannot tell them
// apart.
bool localGroupExists(const std::string& name) {
  if (name.empty()) return false;
  // sysconf may return -1 when it has no suggestion; the buffer then starts at 4096 bytes.
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  ::group entry{};
  ::group* found = nullptr;
  for (;;) {
    const int rc =
        plat::onForeignStack([&] { return ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found); });
    // ERANGE means the group's record did not fit. The buffer doubles until it holds 4 MiB (from
    // 4096 bytes, ten doublings); a record too large even for that ends the loop as "not found".
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getgrnam_r reports an unknown group with rc 0 and a null result, so both have to be checked.
    return rc == 0 && found;
  }
}

// A group of the system's account database; its members are user accounts only.
class LocalGroup : public WinGroupObject {
 public:
  // The members are read once, here; mbIsMember and mvMembers answer from this copy.
  explicit LocalGroup(std::string name) : name_(std::move(name)) {
    gvLocalGroupMembers(name_, members_, kMaxGroupMembers);
  }
  std::string mzIdentity() const override { return "local:" + name_; }
  // Compares the name exactly, letter case included, and ignores the computer part. The caller
  // passes the name already stripped of its domain.
  bool mbIsMember(const std::string& accountName) override {
    return std::any_of(members_.begin(), members_.end(),
                       [&](const std::string& m) { return afterBackslash(m) == accountName; });
  }
  std::vector<std::string> mvMembers(size_t limit) override {
    return {members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, members_.size()))};
  }
  // "HOST\ann" becomes domain "HOST" and account "ann". Only the full name is looked up; mail and
  // the disabled flag are not filled in.
  WinGroupMember msReadMember(const std::string& reference) override {
    WinGroupMember member;
    member.kind = WinGroupMember::Kind::User;
    const size_t cut = reference.find('\\');
    member.domain = cut == std::string::npos ? std::string() : reference.substr(0, cut);
    member.accountName = afterBackslash(reference);
    member.fullName = gzGetFullName(member.accountName, nullptr);
    return member;
  }
  std::unique_ptr<WinGroupObject> mpOpenGroup(const std::string&) override { return nullptr; }

 private:
  std::string name_;
  std::vector<std::string> members_;  // "COMPUTER\name"
};

// What one listing has walked and read so far.
struct GroupWalk {
  // Identities of the groups entered so far, over both views and all nesting levels.
  std::set<std::string> walked;
  // References taken so far, nested groups included, not just users. It never exceeds
  // kMaxGroupMembers.
  size_t members = 0;
  // These two flags limit each kind of warning to one log line per walk.
  bool depthNoted = false;
  bool countNoted = false;
};

// Walks depth first: reports the requested accounts found in this group, then its members in
// order, descending into a nested group where it occurs. `walk` is shared by all levels, so its
// bounds hold for the whole listing; `depth` is 0 for the group the caller named.
void expand(LoginConnection& connection, WinGroupObject& group, const WinMemberSink& sink,
            const std::vector<std::string>* accounts, bool domainPrefix, GroupWalk& walk, int depth) {
  if (!walk.walked.insert(group.mzIdentity()).second) return;  // a cycle, or a group met twice

  // Done in every group walked, which is how an account in a nested group is found. The account is
  // passed on as the caller wrote it, whatever domainPrefix says.
  if (accounts) {
    for (const std::string& account : *accounts) {
      if (!group.mbIsMember(afterBackslash(account))) continue;
      if (sink)
        sink(account, account, std::string());
      else
        connection.mvCollectMember(account, account);
    }
  }

  // One more than the room is requested so that a cut can be noticed: with 10 places left, 11 are
  // asked for; getting 11 means the list is cut to 10, getting 10 means nothing was lost. The
  // subtraction cannot wrap because earlier lists were cut to their room.
  const size_t room = kMaxGroupMembers - walk.members;
  std::vector<std::string> references = group.mvMembers(room + 1);
  if (references.size() > room) {
    if (!walk.countNoted)
      gbLogFailure(E_FAIL, kSource, "The member list was cut after " + std::to_string(kMaxGroupMembers) + " members.");
    walk.countNoted = true;
    references.resize(room);
  }
  // Counted before any nested group is entered, so the deeper levels see only the room that
  // remains.
  walk.members += references.size();
  for (size_t first = 0; first < references.size(); first += kGroupMemberBatch) {
    const size_t count = std::min(kGroupMemberBatch, references.size() - first);
    std::vector<WinGroupMember> batch(count);
    // Only the directory reads run in parallel, each writing its own element of the batch. Sink,
    // connection and walk are used after the loop, on the calling thread, which keeps the members
    // in their listed order.
    tbb::parallel_for(size_t{0}, count, [&](size_t i) {
      // An exception leaving the body would cancel the loop and be thrown again by parallel_for,
      // ending the listing over one bad member.
      try {
        batch[i] = group.msReadMember(references[first + i]);
      } catch (const std::exception&) {
        batch[i] = WinGroupMember();  // unreadable: passed over like a member without a name
      }
    });
    for (size_t i = 0; i < count; ++i) {
      const WinGroupMember& member = batch[i];
      if (member.kind == WinGroupMember::Kind::User) {
        if (member.accountName.empty()) continue;
        const std::string account = domainPrefix ? member.domain + "\\" + member.accountName : member.accountName;
        if (sink) {
          // Disabled accounts are held back from a sink only; without one they are collected like
          // the others.
          if (member.disabled) continue;
          sink(account, member.fullName.empty() ? account : member.fullName, member.mail);
        } else {
          connection.mvCollectMember(account, account);
        }
      } else if (member.kind == WinGroupMember::Kind::Group) {
        // With a limit of 2, groups at depths 0, 1 and 2 are walked and those below are skipped.
        // The remaining members of the current group are still handled.
        if (depth + 1 > kMaxGroupNesting) {
          if (!walk.depthNoted)
            gbLogFailure(E_FAIL, kSource,
                         "Groups nested deeper than " + std::to_string(kMaxGroupNesting) + " levels were not walked.");
          walk.depthNoted = true;
          continue;
        }
        if (std::unique_ptr<WinGroupObject> nested = group.mpOpenGroup(references[first + i]))
          expand(connection, *nested, sink, accounts, domainPrefix, walk, depth + 1);
      }
    }
  }
}

// The account database's listing of the group, each member taken as it stands.
void listLocalGroup(LoginConnection& connection, const std::string& groupText, const std::string& domain,
                    const std::string& groupName, const WinMemberSink& sink, bool domainPrefix) {
  // An unknown group is logged, not thrown, so the caller gets an empty listing.
  if (!localGroupExists(groupName)) {
    gbLogFailure(kGroupNotFound, kSource, "Could not retrieve members of the group '" + groupText + "'.");
    return;
  }
  std::vector<std::string> members;
  gvLocalGroupMembers(groupName, members, kMaxGroupMembers);
  const std::deque<std::string>& collected = connection.mvGetCollectedNames();
  std::unordered_set<std::string> known(collected.begin(), collected.end());
  for (const std::string& member : members) {
    const std::string name = afterBackslash(member);
    // The names collected earlier are compared with the upper-case form of the bare name.
    const std::string upper = plat::toUpper(name);
    if (known.count(upper)) continue;
    const std::string reference = "\\" + (domain.empty() ? std::string() : domain + "\\") + name;
    const std::string account = domainPrefix ? reference : name;
    if (sink) {
      std::string fullName;
      gzGetAccountFullName(fullName, reference, nullptr, nullptr);
      // A failure reported by the sink ends the listing with an exception carrying the sink's
      // code.
      const HRESULT hr = sink(account, fullName, std::string());
      if (FAILED(hr)) throw CWinSocketException(hr, "Failed to get user info.", kSource, 0);
    } else {
      const std::string& collectedName = domainPrefix ? account : upper;
      connection.mvCollectMember(collectedName, account);
      known.insert(collectedName);
    }
  }
}

}  // namespace

// LocalGroup's constructor has no way to report a missing group, so existence is checked first and
// null tells the caller.
std::unique_ptr<WinGroupObject> gpOpenLocalGroup(const std::string& groupName) {
  if (!localGroupExists(groupName)) return nullptr;
  return std::make_unique<LocalGroup>(groupName);
}

void gvExpandWinGroupMembers(LoginConnection& connection, WinGroupObject& group, const WinMemberSink& sink,
                             const std::vector<std::string>* accounts, bool domainPrefix) {
  // A fresh walk: neither the groups seen nor the member count carry over from earlier calls.
  GroupWalk walk;
  expand(connection, group, sink, accounts, domainPrefix, walk, 0);
}

void LoginConnection::mvGetWinGroupUsers(const std::string& groupText, WinMemberSink sink,
                                         const std::vector<std::string>* accounts, const std::string* userName,
                                         const std::string* password, bool domainPrefix) {
  const WinMemberSink ownSink = std::move(sink);  // taken over: gone on every way out
  const size_t cut = groupText.find('\\');
  const std::string domain = cut == std::string::npos ? groupText : groupText.substr(0, cut);
  const std::string groupName = cut == std::string::npos ? groupText : groupText.substr(cut + 1);
  const std::string nt4Name = domain + "\\" + groupName;

  try {
    // The group's name in the catalog. The catalog opens as the service account.
    std::unique_ptr<GlobalCatalog> translator;
    std::string errorText;
    HRESULT hr = ghGetGlobalCatalog(translator, &errorText);
    if (hr != S_OK || !translator) {
      // A success code without a catalog must not leave as the code of an exception, so it becomes
      // E_FAIL.
      if (SUCCEEDED(hr)) hr = E_FAIL;
      gbLogFailure(hr, kSource,
                   "Error Code: " + std::to_string(hr) + "\n Error Text: " + errorText + "\n Provider: LDAP\n");
      throw CWinSocketException(hr, "Failed to get group info.", kSource, 0);
    }
    std::string dn;
    // A name the catalog does not know ends here; the account database fallback is reached only
    // after a successful translation.
    if (!translator->mbDnOfNt4Name(nt4Name, dn))
      throw CWinSocketException(E_FAIL, "Failed to get group info.", kSource, 0);

    // The group's entry, read as the given account when one is given.
    const bool withCredentials = userName && password;
    std::shared_ptr<CatalogSession> session;
    if (withCredentials) {
      GlobalCatalogSettings settings;
      gbReadGlobalCatalogSettings(settings);
      // The password lives as long as the connections may still be opened, and is
      // overwritten when the last holder lets it go.
      struct Secret {
        std::string text;
        ~Secret() { plat::wipeSecret(text); }
      };
      // Held through a shared_ptr because std::function copies the opener: all copies refer to one
      // text, which is wiped once, with the last of them.
      auto secret = std::make_shared<Secret>();
      secret->text = *password;
      // Captures by value, since worker threads call it long after this block's locals are gone.
      auto opener = [settings, user = *userName, secret]() -> std::unique_ptr<GlobalCatalog> {
        auto catalog = std::make_unique<GlobalCatalog>(settings.directory, settings.domains);
        if (catalog->miOpen(user, secret->text) != LDAP_SUCCESS) return nullptr;
        return catalog;
      };
      // The first connection is opened right away, so refused credentials show up as a missing
      // session instead of as unreadable members later.
      std::unique_ptr<GlobalCatalog> main = opener();
      if (main) session = std::make_shared<CatalogSession>(std::move(main), opener);
    } else {
      auto opener = []() -> std::unique_ptr<GlobalCatalog> {
        std::unique_ptr<GlobalCatalog> catalog;
        if (ghGetGlobalCatalog(catalog) != S_OK) return nullptr;
        return catalog;
      };
      // The connection that translated the name becomes the session's main one; `translator` is
      // empty afterwards.
      session = std::make_shared<CatalogSession>(std::move(translator), opener);
    }
    std::unique_ptr<WinGroupObject> group = session ? CatalogGroup::gpOpen(session, dn) : nullptr;
    if (!group) {
      // With given credentials there is no fallback: the call returns normally and lists nothing.
      if (withCredentials) return;
      listLocalGroup(*this, groupText, domain, groupName, ownSink, domainPrefix);
      return;
    }

    // One walk over both views of the group: no group twice, one bound on the members.
    GroupWalk walk;
    expand(*this, *group, ownSink, accounts, domainPrefix, walk, 0);
    // The group holds a reference to the session, so both must be released before the catalog
    // connections and the opener's password can go. They are not needed for the account database's
    // view.
    group.reset();
    session.reset();
    if (std::unique_ptr<WinGroupObject> local = gpOpenLocalGroup(groupName))
      expand(*this, *local, ownSink, accounts, domainPrefix, walk, 0);
  } catch (CWinSocketException& e) {
    // Exceptions raised deeper down are relabelled, and the bare throw passes on the same object
    // with its code and text.
    if (e.mzGetFunction() != kSource) e.mvSetFunction(kSource);
    throw;
  }
}
