/*
 * Tests directory log-in settings against the live directory and turns the result codes into one
 * text for the user. gbTestLdapSettings looks up the server name, then drives a single LdapSession
 * through connect, bind and the entry reads. The session passes on the codes of its
 * DirectoryClient and adds one of its own for an empty password. The gbIsLdap predicates sort
 * these codes into network, syntax and missing-entry failures, and each step picks its message
 * from them.
 */
#include "accounts/LdapProbe.h"

#include <ldap.h>

#include <cstdio>

#include "HostAddress.h"
#include "platform/Text.h"

namespace gui::accounts {

namespace {

// Winsock's answer for a name that exists but has no record of the type asked for.
constexpr int kWsaNoData = 11004;

// Keeps the low 16 bits, so a negative client code stays four digits long: -7 gives 0xFFF9, and 80
// gives 0x0050.
std::string hex4(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code) & 0xFFFFu);
  return text;
}

const char kNetworkFailure[] = "Network failure when testing settings!\n";

}  // namespace

// Only the user name is escaped. The prefix and the context go in as they are, because their equal
// signs and commas are real separators: "CN=", "ann" and "OU=Staff" give "CN=ann,OU=Staff".
std::string gzLdapBindName(const std::string& prefix, const std::string& username, const std::string& context) {
  return prefix + gzEscapeDnValue(username) + "," + context;
}

bool gbIsLdapNetworkFailure(int code) {
  return code == LDAP_UNAVAILABLE || code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT;
}

bool gbIsLdapSyntaxFailure(int code) { return code == LDAP_INVALID_SYNTAX || code == LDAP_INVALID_DN_SYNTAX; }

bool gbIsLdapMissingEntry(int code) {
  return code == LDAP_OPERATIONS_ERROR || code == LDAP_PARTIAL_RESULTS || code == LDAP_REFERRAL ||
         code == LDAP_NO_SUCH_OBJECT;
}

LdapSession::LdapSession(const LdapProbeSettings& settings) {
  // Works on a copy: the address built from server and port replaces any uri in the caller's
  // connection settings.
  DirectorySettings s = settings.connection;
  s.uri = gzDirectoryUri(settings.server, settings.port);
  client_ = std::make_unique<DirectoryClient>(s);
}

LdapSession::~LdapSession() = default;

int LdapSession::miConnect() {
  int rc = client_->miConnect();
  if (rc != LDAP_SUCCESS) return rc;
  DirectorySearch root;
  root.base = "";
  root.scope = SearchScope::Base;
  root.attributes = {"namingContexts"};
  // The entries found are dropped; only the result code matters here.
  std::vector<DirectoryEntry> entries;
  return client_->miSearch(root, entries);
}

int LdapSession::miBind(const std::string& dn, const std::string& password) {
  if (password.empty()) return kLdapEmptyPassword;
  return client_->miBind(dn, password);
}

// isUser is cleared first, so a failed search leaves it false. Callers must look at the result
// code before they take false to mean "not a user".
int LdapSession::miIsUserEntry(const std::string& dn, bool& isUser) {
  isUser = false;
  DirectorySearch s;
  s.base = dn;
  s.scope = SearchScope::Base;
  s.attributes = {"objectClass"};
  std::vector<DirectoryEntry> entries;
  const int rc = client_->miSearch(s, entries);
  for (const DirectoryEntry& e : entries)
    if (const std::vector<std::string>* classes = e.mpValues("objectClass"))
      for (const std::string& c : *classes)
        if (plat::asciiLower(c) == "user" || plat::asciiLower(c) == "person") isUser = true;
  return rc;
}

bool LdapSession::mbIsProtected() const { return client_->mbIsProtected(); }
const std::string& LdapSession::mzLastError() const { return client_->mzLastError(); }

bool gbLdapServerNameFound(const std::string& server, int* error) {
  std::string address;
  int code = 0;
  const bool found = gbResolveHostAddress(server.c_str(), &address, &code) || code == kWsaNoData;
  // A name without an address counts as found, so its code is reported as 0 and not as 11004.
  if (error) *error = found ? 0 : code;
  return found;
}

bool gbTestLdapSettings(const LdapProbeSettings& settings, std::string& message) {
  message.clear();
  std::string errors;
  // Returns false so that a step can leave with "return fail(...)". The steps stop at their first
  // failure; only the loop over the contexts gathers several.
  auto fail = [&](const std::string& text) {
    errors += text;
    message = "The information entered is not correct:\n\n" + errors;
    return false;
  };

  // The server.
  if (settings.server.empty()) return fail("No servername entered!\n");
  if (!gbLdapServerNameFound(settings.server)) return fail("Cannot find the server \"" + settings.server + "\"!\n");
  LdapSession session(settings);
  const std::string notLdap = "The server \"" + settings.server + "\" is not an LDAP server or the port " +
                              std::to_string(settings.port) + " is not used for LDAP!\n";
  int rc = session.miConnect();
  // Must come before the general check below, which would blame the port for a server that is
  // merely down.
  if (gbIsLdapNetworkFailure(rc)) return fail(kNetworkFailure);
  if (rc != LDAP_SUCCESS) return fail(notLdap);

  // The account: bind first (directories show their entries to bound accounts only),
  // then its context and its own entry.
  const std::string bindName = gzLdapBindName(settings.userPrefix, settings.username, settings.userContext);
  rc = session.miBind(bindName, settings.password);
  if (rc == kLdapEmptyPassword) return fail("No password entered! A directory account is tested with its password.\n");
  if (rc == LDAP_CONFIDENTIALITY_REQUIRED)
    return fail("The connection to \"" + settings.server +
                "\" is not encrypted (no StartTLS, no ldaps), and sending the password in clear is not allowed.\n"
                "Enable StartTLS on the directory, use ldaps (port 636), or choose an Encryption setting that allows "
                "the password in clear.\n");
  if (gbIsLdapNetworkFailure(rc)) return fail(kNetworkFailure);
  // A syntax error in the bind name is put down to the context, since the user name in it was
  // escaped.
  if (gbIsLdapSyntaxFailure(rc))
    return fail("Context \"" + settings.userContext + "\" is not written with a valid syntax!\n");
  if (rc != LDAP_SUCCESS) return fail("Invalid username and/or password entered.\n");
  bool isUser = false;
  rc = session.miIsUserEntry(settings.userContext, isUser);
  if (gbIsLdapSyntaxFailure(rc))
    return fail("Context \"" + settings.userContext + "\" is not written with a valid syntax!\n");
  if (gbIsLdapMissingEntry(rc)) return fail("\"" + settings.userContext + "\" is not a valid context!\n");
  if (gbIsLdapNetworkFailure(rc)) return fail(kNetworkFailure);
  if (rc != LDAP_SUCCESS)
    return fail("Undefined error when validating username!\nErrorcode: " + std::to_string(rc) + "\n");
  rc = session.miIsUserEntry(bindName, isUser);
  if (gbIsLdapSyntaxFailure(rc)) return fail("\"" + settings.username + "\" is not a valid username!\n");
  if (gbIsLdapNetworkFailure(rc)) return fail(kNetworkFailure);
  if (rc != LDAP_SUCCESS)
    return fail("The user \"" + settings.username + "\" is not a valid user in the context \"" + settings.userContext +
                "\".\n");

  // The contexts: every bad one in one list.
  if (settings.contexts.empty()) return fail("You must at least enter one context in the list!\n");
  std::string bad;
  for (const std::string& context : settings.contexts) {
    rc = session.miIsUserEntry(context, isUser);
    // Ends the whole test and drops the list gathered so far, as a lost connection says nothing
    // about the contexts themselves.
    if (gbIsLdapNetworkFailure(rc)) return fail(kNetworkFailure);
    // A good context exists and is not itself a user. The success branch further down is therefore
    // reached only for a user entry.
    if (rc == LDAP_SUCCESS && !isUser) continue;
    bad += "\n    ";
    if (gbIsLdapSyntaxFailure(rc))
      bad += "Bad syntax\t\t: ";
    else if (gbIsLdapMissingEntry(rc))
      bad += "Does not exist\t\t: ";
    else if (rc == LDAP_SUCCESS)
      bad += "Context is a user\t\t: ";
    else
      bad += "Undefined error " + hex4(rc) + "\t: ";
    bad += context;
  }
  if (!bad.empty()) return fail("The following contexts are invalid:" + bad + "\n");
  return true;
}

}  // namespace gui::accounts
