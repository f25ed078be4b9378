#include "login/WinGroupSearch.h"

#include <ldap.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "CWinSocketException.h"
#include "GlobalCatalog.h"
#include "base/ErrLog.h"
#include "login/LoginConnection.h"
#include "login/WinGroupThreaded.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"

namespace {

constexpr const char* kSource = "ghSendWinGroupsThreaded";

std::string groupFilter(const std::string& groupName) {
  if (groupName.empty()) return "(objectCategory=group)";
  return "(&(objectCategory=group)(cn=" + gzEscapeFilterValue(groupName) + "))";
}

}  // namespace

HRESULT ghSendWinGroupsThreaded(LoginConnection& connection, const std::string& groupName) {
  WinGroupThreaded sender(connection.mrGetSocket());

  std::unique_ptr<GlobalCatalog> catalog;
  HRESULT hr = ghGetGlobalCatalog(catalog);
  if (hr != S_OK || !catalog) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    connection.mvSendWord(hr);
    return hr;
  }

  DirectorySearch search;
  search.scope = SearchScope::Subtree;
  search.filter = groupFilter(groupName);
  search.attributes = {"distinguishedName"};
  search.pageSize = kGroupSearchPageSize;
  const uint64_t deadline = plat::clock().monotonicMs() + uint64_t{kGroupSearchTimeLimitSeconds} * 1000;

  bool started = false;
  bool startFailed = false;
  bool senderEnded = false;
  bool capped = false;
  size_t streamed = 0;
  // An entry that lies below two searched contexts (nested domains) counts once.
  std::unordered_set<std::string> seen;

  // The first answer of the search: its status, then the sender takes over the socket.
  auto begin = [&](HRESULT status) {
    connection.mvSendWord(status);
    if (!sender.mbStart(kGroupSenderIdleMs)) {
      startFailed = true;
      return false;
    }
    started = true;
    return true;
  };

  HRESULT last = S_ADS_NOMORE_ROWS;
  for (const std::string& base : catalog->mvSearchBases("")) {
    const uint64_t now = plat::clock().monotonicMs();
    if (now >= deadline) {
      last = E_FAIL;
      break;
    }
    search.base = base;
    search.timeLimitSeconds = static_cast<int>((deadline - now + 999) / 1000);
    bool stopped = false;
    const int rc = catalog->mrClient().miSearchPages(search, [&](std::vector<DirectoryEntry>& page) {
      for (const DirectoryEntry& entry : page) {
        if (!started && !begin(S_OK)) {
          stopped = true;
          return false;
        }
        if (entry.dn.empty() || !seen.insert(entry.dn).second) continue;
        // The entry's DN as the directory gave it is a valid LDAP name as it stands; a
        // slash in it needs no escape here.
        std::string name;
        if (!catalog->mbNt4NameOfDn(entry.dn, name)) name.clear();
        sender.mvAddGroups({name});
        if (++streamed >= kMaxStreamedGroups) {
          capped = true;
          stopped = true;
          return false;
        }
        if (sender.mbFinished()) {
          senderEnded = true;
          stopped = true;
          return false;
        }
      }
      return true;
    });
    if (stopped) break;
    if (rc == LDAP_NO_SUCH_OBJECT) continue;  // a context this server does not hold
    if (rc != LDAP_SUCCESS) {
      last = E_FAIL;
      break;
    }
  }
  catalog.reset();

  if (startFailed) {
    // The status word went out, but no sender: the client gets the failure in its place.
    connection.mvSendWord(E_FAIL);
    return E_FAIL;
  }
  if (!started) {
    // Nothing was found, or the search failed before its first answer.
    if (SUCCEEDED(last)) {
      if (!begin(S_ADS_NOMORE_ROWS)) {
        connection.mvSendWord(E_FAIL);
        return E_FAIL;
      }
    } else {
      connection.mvSendWord(last);
      return last;
    }
  }
  sender.mvStop();
  if (std::optional<CWinSocketException> failure = sender.mpTakeFailure()) {
    failure->mvSetFunction(kSource);
    throw *failure;
  }
  if (senderEnded) return last;
  if (capped) {
    gbLogFailure(S_FALSE, kSource, "The group list was cut after " + std::to_string(kMaxStreamedGroups) + " groups.");
    return S_FALSE;
  }
  return last;
}
