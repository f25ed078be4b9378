// The step that "connects" a network share: checks that an account reaches
// \\host\share on its server. The service runs as an ordinary account and cannot mount
// shares itself; administrators mount them (see ConvertPath.h). What the service can do
// is find out whether the credentials it holds are right, so that a caller learns
// "wrong password" rather than just "not there".
//
// ConvertPath makes one check per credential it tries, through the process-wide
// connector: SmbShareConnector by default, a fake one in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The outcome of one check.
enum class ShareAccess {
  Granted,        // the share root was opened with these credentials
  WrongPassword,  // the server refused the user name or password
  AccessDenied,   // the account logged on, but the share refuses it
  NoSuchShare,    // the server has no share of that name
  Unreachable,    // no server answered (name unknown, refused, timed out)
  Failed,         // anything else
};

// A short English name of the outcome ("wrong user name or password", ...).
const char* gzShareAccessText(ShareAccess access);

class IShareConnector {
 public:
  virtual ~IShareConnector() = default;
  // Checks \\host\share with the account. An empty user name is an anonymous logon.
  // The user name may carry a domain ("DOMAIN\user" or "user@domain"). `detail` gets a
  // short text for logs and callers; it never holds the password.
  virtual ShareAccess check(const std::string& host, const std::string& share, const std::string& user,
                            const std::string& password, std::string& detail) = 0;
};

// The check through libsmbclient: opens the share root as a folder, on a fresh client
// context each time (no connection or logon is reused from an earlier check, so a
// password that was changed is seen at once), without Kerberos and without the
// library's automatic fall-back to an anonymous logon. A refused logon is told apart
// from a refused share by listing the server's shares with the same account.
class SmbShareConnector : public IShareConnector {
 public:
  // `port` 0 takes the library's default (445, then 139); `timeoutMs` bounds each
  // network operation.
  explicit SmbShareConnector(uint16_t port = 0, int timeoutMs = 10000) : port_(port), timeoutMs_(timeoutMs) {}
  ShareAccess check(const std::string& host, const std::string& share, const std::string& user,
                    const std::string& password, std::string& detail) override;

 private:
  uint16_t port_;
  int timeoutMs_;
};

// The connector that ConvertPath uses; SmbShareConnector() until one is set.
std::shared_ptr<IShareConnector> gpoShareConnector();
// Replaces it (null restores the default). For tests and for a caller that needs
// another port.
void gvSetShareConnector(std::shared_ptr<IShareConnector> connector);
