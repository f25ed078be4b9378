// A connection to a directory server (LDAP v3 over OpenLDAP), shared by the directory
// log-ins, the user listings and the account look-ups.
//
// Every call is bounded: connecting by the network time-out, every operation by the
// operation time-out. Referrals are not followed (they could send a bind elsewhere).
// Passwords only travel encrypted: over ldaps://, after StartTLS, or over the local
// ldapi:// socket; a password bind on a plain network connection is refused unless the
// administrator allowed it. An empty password is never sent (a simple bind with an
// empty password is an anonymous bind, which proves nothing).
//
// Filters are built by the callers with gzEscapeFilterValue around every value that
// comes from outside, so no text changes a filter's meaning.
//
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SettingsCatalogue.h"
#include "platform/Registry.h"

struct ldap;

struct DirectorySettings {
  // "ldap://host:port", "ldaps://host:port" or "ldapi://<url-encoded socket path>".
  std::string uri;
  // TLS on an ldap:// connection: no attempt, StartTLS when the server offers it, or
  // StartTLS required (a connection without it fails).
  enum class StartTls { Off, IfOffered, Required } startTls = StartTls::IfOffered;
  // A password bind over an unencrypted network connection (never the default).
  bool allowPlainBind = false;
  int networkTimeoutSeconds = 10;
  int operationTimeoutSeconds = static_cast<int>(::settings::kDirectoryTimeoutSeconds.defaultValue);
};

// Reads the connection options of a settings key into `settings`: `StartTls` (DWORD:
// 0 none, 1 when offered, 2 required), `AllowPlainBind` (DWORD, non-zero allows) and
// `TimeoutSeconds` (DWORD, 1 to 3600: the operation time-out; connecting is bounded by
// a third of it, at least 3 s). Missing or malformed values leave the defaults.
void gvReadDirectoryOptions(HKEY key, DirectorySettings& settings);
// The bound of every directory call (`TimeoutSeconds`), and of connecting: a third of
// it, at least 3 s.
void gvSetDirectoryTimeout(DirectorySettings& settings, int seconds);

// The URI of a host name (or address) and port: ldaps:// for port 636 and 3269, else
// ldap://; an IPv6 address gets its brackets.
std::string gzDirectoryUri(const std::string& host, unsigned port);

// RFC 4515: "*", "(", ")", "\" and NUL (and any byte above 0x7F that is not part of
// valid UTF-8) written as "\XX".
std::string gzEscapeFilterValue(std::string_view value);

// RFC 4514: an attribute value made fit to stand in a distinguished name built from a
// name ("cn=" + value + "," + context): ",", "+", '"', "\\", "<", ">", ";", "=", a
// leading "#" or blank and a trailing blank are preceded by "\\", NUL is written "\\00".
std::string gzEscapeDnValue(std::string_view value);

enum class SearchScope { Base, OneLevel, Subtree };

struct DirectoryEntry {
  std::string dn;
  // Attribute descriptions as the server names them, with their values, in answer order.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

  // The values of an attribute (name compared without regard to ASCII case); null when
  // the entry has none.
  const std::vector<std::string>* mpValues(std::string_view name) const;
  // Its first value, or empty.
  std::string mzFirst(std::string_view name) const;
};

struct DirectorySearch {
  std::string base;
  SearchScope scope = SearchScope::Subtree;
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attributes;  // empty: all user attributes
  // Server-side sort, ascending, by this attribute (not critical: a server that cannot
  // sort answers unsorted, and `sorted` says so).
  std::string sortAttribute;
  // Simple paged results of this many entries per page (0: one search).
  int pageSize = 0;
  int sizeLimit = 0;  // 0: the server's own limit
  // The time limit of the search (sent to the server, and the wait for each answer);
  // 0: the connection's operation time-out.
  int timeLimitSeconds = 0;
};

// Result codes are LDAP's (LDAP_SUCCESS 0, LDAP_SIZELIMIT_EXCEEDED 4,
// LDAP_INVALID_CREDENTIALS 49, ...), plus the client's own negative ones
// (LDAP_SERVER_DOWN -1, LDAP_TIMEOUT -5, LDAP_CONNECT_ERROR -11, ...).
class DirectoryClient {
 public:
  explicit DirectoryClient(DirectorySettings settings);
  ~DirectoryClient();
  DirectoryClient(const DirectoryClient&) = delete;
  DirectoryClient& operator=(const DirectoryClient&) = delete;

  // Initialises the handle (protocol 3, time-outs, no referrals) and runs StartTLS as
  // configured. LDAP_SUCCESS, or the failure with its text in mzLastError.
  int miConnect();
  // Simple bind. LDAP_INAPPROPRIATE_AUTH for an empty password (nothing is sent),
  // LDAP_CONFIDENTIALITY_REQUIRED for a password that would travel in clear without
  // the administrator's consent.
  int miBind(const std::string& dn, const std::string& password);
  // Binds with Kerberos (SASL GSSAPI) as the caller's own principal: the credential
  // cache ($KRB5CCNAME), else the client keytab ($KRB5_CLIENT_KTNAME). No password
  // travels, so the connection need not be encrypted; the directory's principal is
  // ldap/<the host of the URI, as written>.
  int miBindKerberos();
  // Runs the search and appends the entries that came. LDAP_SUCCESS, or the failure;
  // LDAP_SIZELIMIT_EXCEEDED keeps the entries received before the limit. `sorted`,
  // when given, tells whether the server sorted the answer.
  int miSearch(const DirectorySearch& search, std::vector<DirectoryEntry>& entries, bool* sorted = nullptr);
  // The same search, handing the entries to `page` as each page (or the one answer
  // without paging) arrives, so a caller can act on them before the search ends; the
  // entries received before a failure are handed over too. `page` answers false to
  // stop: no further page is asked for, and the result is that of the pages so far.
  // Between two pages the connection may serve other requests of the same thread.
  int miSearchPages(const DirectorySearch& search, const std::function<bool(std::vector<DirectoryEntry>&)>& page);

  // Whether the server lists the control among its supported ones (root DSE, read once
  // per connection).
  bool mbSupportsControl(const std::string& oid);

  const std::string& mzLastError() const { return lastError_; }
  // True when the connection is encrypted (ldaps:// or StartTLS) or local (ldapi://).
  bool mbIsProtected() const { return protected_; }
  const DirectorySettings& msGetSettings() const { return settings_; }

 private:
  int miFail(int code, const std::string& what);
  int miSearchOnce(const DirectorySearch& search, std::vector<DirectoryEntry>& entries, bool* sorted,
                   std::string* cookie);

  DirectorySettings settings_;
  ldap* handle_ = nullptr;
  bool protected_ = false;
  bool controlsRead_ = false;
  std::vector<std::string> supportedControls_;
  std::string lastError_;
};
