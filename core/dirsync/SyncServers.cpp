/*
 * Narrows a list of directory names down to those that no other server knows, and tells the other
 * servers that a synchronisation has started here. The names travel as text, one per line, from
 * server to server, and each answer becomes the question for the next. Both jobs reach the servers
 * through a SyncServerLink; the implementation here opens a control connection of its own for each
 * call, logs in, sends one command and closes.
 */
#include "dirsync/SyncServers.h"

#include <set>

#include "Blob.h"
#include "ControlArguments.h"
#include "ICorvaneInterface.h"
#include "Operations.h"
#include "base/UserInterface.h"
#include "platform/Text.h"

namespace {

// Names ordered as UTF-16 code units, as the other servers order them.
struct Utf16Less {
  // UTF-8 byte order differs from this one above U+FFFF: U+10000 starts with the surrogate D800
  // and so sorts before U+FFFD, while its UTF-8 bytes sort after.
  bool operator()(const std::string& a, const std::string& b) const {
    return plat::utf8ToUtf16(a) < plat::utf8ToUtf16(b);
  }
};

// "DOM\staff" gives "DOM"; a name without a backslash gives an empty domain, which the caller
// drops once a server could not be reached.
std::string groupDomain(const std::string& name) {
  const size_t slash = name.find('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

// With no other server in the list, the result is simply the usable candidates, sorted and without
// exact duplicates. An empty result can also mean a refusal, which only `refusal` tells apart.
std::vector<std::string> gvNamesNoServerKnows(int32_t ownServerId, const std::vector<SyncServer>& servers,
                                              const std::vector<SyncNameCandidate>& candidates, bool groups,
                                              const std::string& vault, const SyncLocalNames& local,
                                              SyncServerLink& link, SyncNamesRefusal* refusal) {
  if (refusal) *refusal = SyncNamesRefusal();
  std::set<std::string, Utf16Less> asked;
  // A line feed ends each name in the question, so a name holding one would be asked as two names.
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
      // The names this server might know stay undecided, so the stricter test on domains below
      // applies to all that remain.
      unreachable = true;
      continue;
    }
    if (reply.result < 0 && refusal) *refusal = {server.name, reply.result};
    // A refusal gives up the whole search, since the names left are unproven; an empty answer
    // means that each name is known somewhere, so the remaining servers need no question.
    if (reply.result < 0 || reply.text.empty()) return {};
    // Asked for A, B and C, a server that knows B answers A and C, and the next is asked about
    // those two only.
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
    // After a missed server a name passes only when its domain equals both the workstation domain
    // and the computer name: "PC1\staff" passes when both are "PC1", but not when the workstation
    // domain is "CORP".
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

// Failures are only logged, so one server that is down does not keep the others from being told.
// Just a result of 0 counts as informed.
void gvAnnounceSyncStarted(int32_t ownServerId, int32_t syncNumber, const std::string& vault,
                           const std::vector<SyncServer>& servers, SyncServerLink& link) {
  static const char* const kSource = "gvAnnounceSyncStarted";
  UserInterface* log = gpoGetUserInterface();
  for (const SyncServer& server : servers) {
    if (server.id == ownServerId) continue;
    const SyncServerReply reply = link.mvTellSyncStarted(server, ownServerId, syncNumber, vault);
    if (!reply.reached)
      log->mvLogWarning(
          0, "Failed to connect server '" + server.name + "' to inform about AD sync started on this server\n", kSource,
          kCatDirectorySync);
    else if (reply.result == 0)
      log->mvLogInformation("Informed server '" + server.name + "' about AD sync started on this server\n", kSource, 0,
                            kCatDirectorySync, 0);
    else
      log->mvLogWarning(0, "Failed to Inform server '" + server.name + "' about AD sync started on this server\n",
                        kSource, kCatDirectorySync);
  }
}

ControlSyncServerLink::ControlSyncServerLink(cvclient::ClientOptions options, LogIn logIn)
    : options_(std::move(options)), logIn_(std::move(logIn)) {}

// Only a failed open leaves `reached` false. A refused login counts as reached with a negative
// result, so a caller sees a refusal and not a missing server.
SyncServerReply ControlSyncServerLink::mvCall(const SyncServer& server, int32_t code, const std::vector<uint8_t>& args,
                                              std::vector<uint8_t>& reply) {
  // A copy, so that one server's host and port do not stay behind in the shared options.
  cvclient::ClientOptions options = options_;
  options.host = server.name;
  options.port = server.port;
  cvclient::ControlClient connection(options);
  SyncServerReply result;
  if (connection.mhOpen() != S_OK) return result;
  result.reached = true;
  uint32_t rights = 0;
  result.result = logIn_ ? logIn_(connection) : connection.mhLogin("", "", "", false, rights);
  if (result.result >= 0) result.result = connection.mhCommand(code, args, reply);
  connection.mhClose();
  return result;
}

SyncServerReply ControlSyncServerLink::mvAskNamesNotKnown(const SyncServer& server, bool users,
                                                          const std::string& vault, const std::string& question) {
  std::vector<uint8_t> reply;
  SyncServerReply result =
      mvCall(server, Op_SCGetNonExistingGroups,
             controlargs::gaEncode(controlargs::NamesNotKnown{users ? 1 : 0, vault, question}), reply);
  if (!result.reached || result.result < 0) return result;
  // The answer is one automation text; anything else is no answer.
  Blob answer;
  if (!reply.empty()) answer.mvWrite(reply.data(), static_cast<uint32_t>(reply.size()));
  answer.mvSetPosition(0);
  try {
    answer >> asBstr(result.text);
  } catch (const std::exception&) {
    // A negative result makes the caller stop as for a refusal; an empty text alone would read as
    // "all names are known".
    result.result = NTE_BAD_DATA;
    result.text.clear();
  }
  return result;
}

SyncServerReply ControlSyncServerLink::mvTellSyncStarted(const SyncServer& server, int32_t serverId, int32_t syncNumber,
                                                         const std::string& vault) {
  std::vector<uint8_t> reply;
  return mvCall(server, Op_SCADSyncStarted,
                controlargs::gaEncode(controlargs::SyncStarted{serverId, syncNumber, vault}), reply);
}
