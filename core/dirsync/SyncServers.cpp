#include "dirsync/SyncServers.h"

#include <set>

#include "ICorvaneInterface.h"
#include "base/UserInterface.h"
#include "platform/Text.h"

namespace {

// Names ordered as UTF-16 code units, as the other servers order them.
struct Utf16Less {
  bool operator()(const std::string& a, const std::string& b) const {
    return plat::utf8ToUtf16(a) < plat::utf8ToUtf16(b);
  }
};

std::string groupDomain(const std::string& name) {
  const size_t slash = name.find('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

std::vector<std::string> gvNamesNoServerKnows(int32_t ownServerId, const std::vector<SyncServer>& servers,
                                              const std::vector<SyncNameCandidate>& candidates, bool groups,
                                              const std::string& vault, const SyncLocalNames& local,
                                              SyncServerLink& link) {
  std::set<std::string, Utf16Less> asked;
  for (const SyncNameCandidate& c : candidates)
    if (!c.name.empty() && c.name.find('\n') == std::string::npos) asked.insert(c.name);
  if (asked.empty()) return {};
  std::string question;
  for (const std::string& name : asked) question += name + "\n";

  bool unreachable = false;
  for (const SyncServer& server : servers) {
    if (server.id == ownServerId) continue;
    const SyncServerReply reply = link.mvAskNamesNotKnown(server, !groups, vault, question);
    if (!reply.reached) {
      unreachable = true;
      continue;
    }
    if (reply.result < 0 || reply.text.empty()) return {};
    question = reply.text;
  }

  std::vector<std::string> names;
  for (size_t start = 0; start < question.size();) {
    size_t end = question.find('\n', start);
    if (end == std::string::npos) end = question.size();
    std::string name = question.substr(start, end - start);
    start = end + 1;
    // Only names that were asked about can come back: an answer cannot add one.
    if (name.empty() || asked.count(name) == 0) continue;
    if (unreachable) {
      std::string domain;
      if (groups) {
        domain = groupDomain(name);
      } else {
        for (const SyncNameCandidate& c : candidates)
          if (plat::iequals(c.name, name)) domain = c.domain;
      }
      if (domain.empty() || !plat::iequals(domain, local.workstationDomain) ||
          !plat::iequals(domain, local.computerName))
        continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

void gvAnnounceSyncStarted(int32_t ownServerId, int32_t syncNumber, const std::string& vault,
                           const std::vector<SyncServer>& servers, SyncServerLink& link) {
  static const char* const kSource = "gvAnnounceSyncStarted";
  UserInterface* log = gpoGetUserInterface();
  for (const SyncServer& server : servers) {
    if (server.id == ownServerId) continue;
    const SyncServerReply reply = link.mvTellSyncStarted(server, ownServerId, syncNumber, vault);
    if (!reply.reached)
      log->mvLogWarning(0, "Failed to connect server '" + server.name + "' to inform about AD sync started on this server\n",
                        kSource, kCatDirectorySync);
    else if (reply.result == 0)
      log->mvLogInformation("Informed server '" + server.name + "' about AD sync started on this server\n", kSource, 0,
                            kCatDirectorySync, 0);
    else
      log->mvLogWarning(0, "Failed to Inform server '" + server.name + "' about AD sync started on this server\n",
                        kSource, kCatDirectorySync);
  }
}
