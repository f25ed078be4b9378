// The check (probe) of a directory's log-in settings against the directory itself, shared by the
// LDAP settings of the configuration program and the LDAP pages of the setup wizard
// (QtCore-free: both drive it without a display).
//
// It talks to the directory only through DirectoryClient, the client the server's own
// directory log-in uses, so a test passes exactly when the server's log-in would: the
// connection is encrypted with StartTLS when the server offers it (or is ldaps:// on
// port 636), and a password travels in clear only when the settings allow it. An empty
// password is refused before anything is sent: a simple bind with an empty password is
// an anonymous bind, which a directory accepts without proving anything. The user name
// is escaped before it goes into the bind name, so a typed name cannot add a component.
//
// The steps answer LDAP result codes (LDAP_SUCCESS, the server's codes, the client's
// negative ones); the full test collects every failure into one text for the user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DirectoryClient.h"

namespace gui::accounts {

struct LdapProbeSettings {
  std::string server;
  unsigned port = 389;
  std::string userPrefix = "CN=";  // the attribute put before a user name
  std::string username;
  std::string userContext;
  std::string password;  // the one to test: the typed one, or the stored one
  std::vector<std::string> contexts;
  // Encryption and time-outs: StartTLS when offered, no password in clear, unless the
  // key's StartTls, AllowPlainBind and TimeoutSeconds say otherwise (gvReadDirectoryOptions).
  DirectorySettings connection;
};

// The bind name of an account: prefix, escaped user name, a comma and the context.
std::string gzLdapBindName(const std::string& prefix, const std::string& username, const std::string& context);

// Result codes that mean the directory could not be reached (the server is down, the
// connection failed or timed out, LDAP_UNAVAILABLE).
bool gbIsLdapNetworkFailure(int code);
// LDAP_INVALID_SYNTAX or LDAP_INVALID_DN_SYNTAX.
bool gbIsLdapSyntaxFailure(int code);
// LDAP_OPERATIONS_ERROR, LDAP_PARTIAL_RESULTS, LDAP_REFERRAL or LDAP_NO_SUCH_OBJECT.
bool gbIsLdapMissingEntry(int code);

// A refusal of ours, before anything is sent: an empty password (returned by the bind step).
inline constexpr int kLdapEmptyPassword = 0x7001;

// One connection to the directory of the settings, used step by step.
class LdapSession {
 public:
  explicit LdapSession(const LdapProbeSettings& settings);
  ~LdapSession();
  LdapSession(const LdapSession&) = delete;
  LdapSession& operator=(const LdapSession&) = delete;

  // Connects (StartTLS as the settings say) and reads the server's root entry, so an
  // address that answers no LDAP is found here and not at the first real request.
  int miConnect();
  // Binds as `dn`: kLdapEmptyPassword for an empty password (nothing sent),
  // LDAP_CONFIDENTIALITY_REQUIRED for a password that would travel in clear.
  int miBind(const std::string& dn, const std::string& password);
  // Reads the entry `dn` (scope base) and tells whether it is a user: any objectClass
  // value "User" or "person", compared without regard to case. The search's result.
  int miIsUserEntry(const std::string& dn, bool& isUser);
  bool mbIsProtected() const;
  const std::string& mzLastError() const;

 private:
  std::unique_ptr<DirectoryClient> client_;
};

// The name of the server resolves (or exists without an IPv4 address); false with the
// resolver's code otherwise. Nothing is sent to the directory.
bool gbLdapServerNameFound(const std::string& server, int* error = nullptr);

// The whole test of the settings: the server (name, connection), the bind and the
// entries of the user's context and of the account, then every context of the list.
// True when all pass; otherwise `message` holds every failure found, in one text
// ("The information entered is not correct:\n\n..."), as the user is to see it.
bool gbTestLdapSettings(const LdapProbeSettings& settings, std::string& message);

}  // namespace gui::accounts
