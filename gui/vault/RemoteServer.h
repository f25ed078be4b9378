#pragma once
// The configuration program's client of a server's control connection, in the shape the
// vault dialogs use it: connect to a computer and port, log in, ask whether the
// connection holds a right, name the server for the log-in dialog, and have the server
// replicate a vault's settings. RemoteServer is what the log-in (VaultLogin.h) and the
// connection manager (RemoteServerManager.h) talk to; ControlRemoteServer speaks it over
// this system's own control connection (cvclient::ControlClient):
//
//   connect        the opening (Op_SCOpen) on host and port;
//   login          Op_SCLogin with user, password and domain; an empty user name logs
//                  in with the caller's own Kerberos ticket, and a ticket the server does
//                  not take answers E_KESH_LOGIN_FAILED (a log-in with a password is
//                  needed), the connection staying usable;
//   checkRights    S_OK when the connection's log-ins granted the right of the kind
//                  (kRightsCreate: CanCreate, kRightsAttach: CanAttachTo), S_FALSE when a
//                  log-in is needed; E_FAIL when not connected;
//   resourceName   Op_SCGetServerName: the name the log-in dialog shows;
//   replicateVault Op_SCUpdateReplicatedUsers: the server brings the vault's replicated
//                  settings (its users file) up to date from another server of the
//                  vault; a vault that is not replicated answers S_OK.
//
// Also the readers of the lists the control connection's answers hold, usable on any
// text: newline and backslash lists, and the archive runs of a vault's sub-archive
// folders.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileClient.h"
#include "platform/Types.h"

namespace cvclient {
class ControlClient;
}

namespace gui::vault {

// The rights kinds a log-in is checked for.
inline constexpr int kRightsCreate = 1;
inline constexpr int kRightsAttach = 2;

class RemoteServer {
 public:
  virtual ~RemoteServer() = default;
  virtual HRESULT connect(const std::string& host, int port) = 0;
  virtual HRESULT login(const std::string& user, const std::string& password, const std::string& domain) = 0;
  virtual HRESULT checkRights(int kind) = 0;
  virtual HRESULT resourceName(std::string& name) = 0;
  virtual HRESULT replicateVault(const std::string& vault) = 0;
};

class ControlRemoteServer final : public RemoteServer {
 public:
  // `options` gives the server's cipher settings (UseOldCrypt, UseAES128) and the
  // time-out; host and port come with connect().
  explicit ControlRemoteServer(cvclient::ClientOptions options);
  ~ControlRemoteServer() override;

  HRESULT connect(const std::string& host, int port) override;
  HRESULT login(const std::string& user, const std::string& password, const std::string& domain) override;
  HRESULT checkRights(int kind) override;
  HRESULT resourceName(std::string& name) override;
  HRESULT replicateVault(const std::string& vault) override;

  // The client's text of the last failure (for logs and tests).
  std::string lastText() const;

  // The client options of the server of this computer: its cipher settings read from
  // the product key's Cryptography values (UseOldCrypt, UseAES128).
  static cvclient::ClientOptions localOptions();

 private:
  cvclient::ClientOptions options_;
  std::unique_ptr<cvclient::ControlClient> client_;
  uint32_t rights_ = 0;
};

// A list in one text whose items end with `separator`: a separator is added when the
// text does not end with one, and every piece before a separator is an item while more
// than one character of the text is left (so "a\b" and "a\b\" give a and b, and a
// text of one character gives nothing).
std::vector<std::string> splitEndedList(const std::string& text, char separator);
// The pieces between newlines, empty pieces kept, no empty last piece ("a\n\nb\n" gives
// a, "", b).
std::vector<std::string> splitNewlineAnswer(const std::string& text);

// The archive runs of a vault: the answer holds one line per sub-archive, in order 0,
// 1, 2 ..., each the sub-archive's folder ending in its hexadecimal digit. The base of
// line n is the line up to the last place, in a lower-case copy of the line, of the
// first lower-case hexadecimal digit of n. Consecutive lines with the same base form a
// run. A line that does not hold its digit is refused (false, `problem` says which).
struct ArchiveRuns {
  std::vector<std::string> bases;
  std::vector<int> first;
  std::vector<int> last;
};
bool parseArchiveRuns(const std::string& answer, ArchiveRuns& runs, std::string& problem);

// The folder a sub-archive moves to below `destination`: the destination with a
// separator added when it has none at its end, then the index as one upper-case
// hexadecimal digit ("/srv/store" and 10 give "/srv/store/A"). The separator is the one
// the destination uses ('\' when it holds one and no '/', else '/').
std::string subArchiveDestination(const std::string& destination, int index);

}  // namespace gui::vault
