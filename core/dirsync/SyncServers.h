// The other servers of a vault, as the directory synchronisation talks to them: the
// announcement that a run has started here (control request 170 on each of them) and
// the names round (control request 169), which asks them in turn which of a list of
// directory groups or users they do not know, so that this server never deletes a
// group or denies a user that another server of the vault still serves.
//
// How another server is reached is behind SyncServerLink: the real link is a control
// connection to that server; tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ControlClient.h"

#include "platform/Com.h"
#include "platform/Types.h"

// One server of a vault as the vault database lists it.
struct SyncServer {
  int32_t id = 0;
  std::string name;
  int32_t port = 0;
};

// What one request to another server gave: whether the server could be reached at all,
// and when it was, the request's result and (169) its answer text.
struct SyncServerReply {
  bool reached = false;
  HRESULT result = E_FAIL;
  std::string text;
};

class SyncServerLink {
 public:
  virtual ~SyncServerLink() = default;
  // Request 169 on `server`: `question` holds names, each followed by "\n"; the answer
  // holds those of them that the server does not know, in the same form. `users` is
  // false for groups.
  virtual SyncServerReply mvAskNamesNotKnown(const SyncServer& server, bool users, const std::string& vault,
                                             const std::string& question) = 0;
  // Request 170 on `server`: this server (`serverId`) runs the vault's synchronisation
  // with `syncNumber`.
  virtual SyncServerReply mvTellSyncStarted(const SyncServer& server, int32_t serverId, int32_t syncNumber,
                                            const std::string& vault) = 0;
};

// The real link: for each request a control connection to the other server (its name and
// port from the server list, the other settings those every server of the vault shares),
// opened, logged in, the request, closed. A server whose connection or opening fails
// counts as not reached; a refused log-in or a failed request as reached with that
// result. The log-in proves this server on the other one: by default with the service
// account's own Kerberos ticket (136 with an empty user name), or as `logIn` does it.
class ControlSyncServerLink : public SyncServerLink {
 public:
  using LogIn = std::function<HRESULT(cvclient::ControlClient& connection)>;
  explicit ControlSyncServerLink(cvclient::ClientOptions options, LogIn logIn = LogIn());

  SyncServerReply mvAskNamesNotKnown(const SyncServer& server, bool users, const std::string& vault,
                                     const std::string& question) override;
  SyncServerReply mvTellSyncStarted(const SyncServer& server, int32_t serverId, int32_t syncNumber,
                                    const std::string& vault) override;

 private:
  SyncServerReply mvCall(const SyncServer& server, int32_t code, const std::vector<uint8_t>& args,
                         std::vector<uint8_t>& reply);
  cvclient::ClientOptions options_;
  LogIn logIn_;
};

// A name that a phase would delete or deny: a directory group's directory name (often
// DOMAIN\name), or a directory user's name with the domain text of its record.
struct SyncNameCandidate {
  std::string name;
  std::string domain;  // users only; a group's domain is its name's part before the first backslash
};

// What the names round needs of this computer.
struct SyncLocalNames {
  std::string workstationDomain;  // empty when it cannot be read
  std::string computerName;
};

// The server whose names request failed in a names round (a refused log-in, an answer
// it could not give), so that a caller can say why nothing goes; `server` is empty when
// no request failed.
struct SyncNamesRefusal {
  std::string server;
  HRESULT result = S_OK;
};

// The names round: the names of `candidates` that no reachable other server of the vault
// knows. The names are asked about once each, in UTF-16 order, each followed by "\n"; the
// servers of `servers` other than `ownServerId` are asked in list order, each about the
// previous one's answer.
//   - A server that answers with a failure or an empty text knows every name: the result
//     is empty at once (nothing may go).
//   - A server that cannot be reached is skipped, but makes the result stricter: a name
//     is then returned only when its domain is not empty and equals both the workstation's
//     domain and the computer's name (compared without regard to case), so a group named
//     without a backslash is never returned.
//   - Without other servers every candidate is returned.
// A name holding "\n" cannot be asked about and is never returned; empty names neither.
// A user's domain is that of the last candidate of the same name (without regard to case).
// `refusal`, when given, gets the server whose request failed (empty when none did).
std::vector<std::string> gvNamesNoServerKnows(int32_t ownServerId, const std::vector<SyncServer>& servers,
                                              const std::vector<SyncNameCandidate>& candidates, bool groups,
                                              const std::string& vault, const SyncLocalNames& local,
                                              SyncServerLink& link, SyncNamesRefusal* refusal = nullptr);

// The announcement: request 170 to each server of `servers` other than `ownServerId`, in
// list order. Each outcome is logged (information when told, a warning when the request
// failed or the server could not be reached); nothing fails the run.
void gvAnnounceSyncStarted(int32_t ownServerId, int32_t syncNumber, const std::string& vault,
                           const std::vector<SyncServer>& servers, SyncServerLink& link);
