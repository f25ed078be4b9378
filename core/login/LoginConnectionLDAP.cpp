/*
 * Checks log-ins and lists users against an LDAP directory, with the connection settings read from
 * the registry on every call. A log-in takes its turn first, binds as the service account to find
 * the user's entry, then opens a second connection and binds there with the user's own DN and
 * password; that second bind is the password check. Listings and existence checks share one search
 * that collects names page by page into a caseless set, and differ only in what they do with that
 * set. Passwords are held in local strings, which are wiped once the binds are done.
 */
#include "login/LoginConnectionLDAP.h"

#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "CWinSocketException.h"
#include "LsaPasswordStore.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/LogText.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// The directory settings' key below the server's or the vault's key.
constexpr const char* kLdapUsersKey = settings::kAtDirectory[0];
// It is used alone and also as the last term of the continuation filter, so it must stay one
// complete parenthesised expression.
constexpr const char* kBaseUserFilter = "(|(objectClass=User)(objectClass=person))";
// A listing stops after this many continuation searches of one context (a server that
// keeps answering the same page would otherwise hold the request for ever).
constexpr int kMaxPagesPerContext = 10000;

[[noreturn]] void fail(HRESULT code, const std::string& text, const char* source) {
  throw CWinSocketException(code, text, source, 0);
}

// An attribute description of the directory: a letter, then letters, digits and "-",
// or a numeric OID. Anything else read as a naming attribute is not used as one.
bool isAttributeName(const std::string& name) {
  if (name.empty()) return false;
  // The cast matters because the cctype functions are undefined for negative char values, which
  // bytes above 127 can be.
  if (std::isdigit(static_cast<unsigned char>(name[0])))
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// The naming attribute of a prefix such as "CN=": the prefix without "=" at its ends.
std::string namingAttribute(const std::string& prefix) {
  size_t b = prefix.find_first_not_of('='), e = prefix.find_last_not_of('=');
  return b == std::string::npos ? std::string() : prefix.substr(b, e - b + 1);
}

}  // namespace

bool gbOpenLdapUsersKey(const std::string& vaultName, CRegKey& key, bool readOnly) {
  return gbOpenUsersKey(vaultName, kLdapUsersKey, readOnly, 0, key);
}

// Appends without clearing, so callers start with an empty vector. The order must be kept: a
// log-in is decided by the first context that holds a match.
void gvGetLdapContexts(HKEY key, std::vector<std::string>& contexts) {
  for (std::string& c : settings::gzReadListEntries(key, settings::kDirectoryContexts))
    contexts.push_back(std::move(c));
}

// When the key cannot be opened, the caller's text is left as it was. An empty server is not yet
// an error, since a stored URI can take its place.
void LoginConnectionLDAP::mvGetServer(std::string& server) {
  CRegKey key;
  if (gbOpenLdapUsersKey(vaultName_, key, true)) settings::glReadString(key, settings::kDirectoryServer, server);
}

unsigned LoginConnectionLDAP::muiGetPort() {
  CRegKey key;
  return gbOpenLdapUsersKey(vaultName_, key, true) ? settings::guiReadDwordOr(key, settings::kDirectoryPort)
                                                   : settings::kDirectoryPort.defaultValue;
}

// Both outputs are set only after the secret has been retrieved, so a caller never gets the
// account name without its password. Missing settings leave both unchanged; a secret that cannot
// be retrieved throws.
void LoginConnectionLDAP::mvGetUserAndPass(std::string& user, std::string& password) {
  CRegKey key;
  if (!gbOpenLdapUsersKey(vaultName_, key, true)) return;
  std::string name, guid;
  if (settings::glReadString(key, settings::kDirectoryUsername, name) != ERROR_SUCCESS ||
      settings::glReadString(key, settings::kDirectoryPasswordName, guid) != ERROR_SUCCESS)
    return;
  try {
    std::string secret = gzRetrievePrivateData(guid);
    user = name;
    password = std::move(secret);
  } catch (const plat::ComError&) {
    fail(E_ZLC_BAD_USER_ACCOUNT, "Could not retrieve private data from the LSA.",
         "LoginConnectionLDAP::mvGetUserAndPass");
  }
}

void LoginConnectionLDAP::mvGetUserContext(std::string& context) {
  const char* source = "LoginConnectionLDAP::mvGetUserContext";
  CRegKey key;
  std::string text;
  if (!gbOpenLdapUsersKey(vaultName_, key, true) ||
      settings::glReadString(key, settings::kDirectoryUserContext, text) != ERROR_SUCCESS || text.empty())
    fail(E_ZLC_CANT_READ_REGISTRY, "Could not get user context from registry.", source);
  context = text;
}

// Falls back to "CN=" when no prefix is stored or when its attribute name is not usable, so
// callers can put namingAttribute of the result straight into a DN or filter.
std::string LoginConnectionLDAP::msGetUserPrefix(HKEY key) {
  std::string prefix;
  if (settings::glReadString(key, settings::kDirectoryUserPrefix, prefix) != ERROR_SUCCESS ||
      !isAttributeName(namingAttribute(prefix)))
    return "CN=";
  return prefix;
}

// A non-empty stored URI wins over server and port, which serve only to build an address when
// there is none. The remaining options are read with a null key when the settings key did not
// open.
DirectorySettings LoginConnectionLDAP::msDirectorySettings(const std::string& server, unsigned port) {
  DirectorySettings s;
  CRegKey key;
  std::string uri;
  const bool open = gbOpenLdapUsersKey(vaultName_, key, true);
  s.uri = open && settings::glReadString(key, settings::kDirectoryUri, uri) == ERROR_SUCCESS && !uri.empty()
              ? uri
              : gzDirectoryUri(server, port);
  gvReadDirectoryOptions(open ? static_cast<HKEY>(key) : HKEY{}, s);
  return s;
}

void LoginConnectionLDAP::mvAuthSimple() {
  const char* source = "LoginConnectionLDAP::mvAuthSimple";
  if (vaultName_.empty()) fail(E_INVALIDARG, "No vault name specified to authenticate to.", source);
  std::string password = record_.mzGetPassword();
  const std::string user = record_.mzGetUserName();
  // LDAP treats a simple bind with a DN and an empty password as an unauthenticated bind, which a
  // server may answer with success. It must therefore be refused before it can reach miBind.
  if (password.empty()) {
    mvSetResult(E_KESH_LOGIN_FAILED);
    mvNoteLoginAttempt(user, E_KESH_LOGIN_FAILED);
    return;
  }
  bool admitted = false;
  try {
    admitted = mbTakeCheckTurn(user);
  } catch (...) {
    plat::wipeSecret(password);  // its turn lies ahead (LoginConnection::TurnAhead)
    throw;
  }
  if (!admitted) {
    plat::wipeSecret(password);
    mvSetResult(E_KESH_LOGIN_FAILED);  // refused unchecked: its turn lies too far ahead
    return;
  }
  std::string server, serviceUser, servicePassword, context;
  mvGetServer(server);
  const unsigned port = muiGetPort();
  mvGetUserAndPass(serviceUser, servicePassword);
  mvGetUserContext(context);
  std::string prefix = "CN=";
  std::vector<std::string> contexts;
  {
    CRegKey key;
    if (gbOpenLdapUsersKey(vaultName_, key, true)) {
      prefix = msGetUserPrefix(key);
      gvGetLdapContexts(key, contexts);
    }
  }
  // For prefix "CN=", account "svc" and context "OU=Apps,DC=example,DC=com" this gives
  // "CN=svc,OU=Apps,DC=example,DC=com". Only the account name is escaped; the context is already a
  // DN and its commas must stay.
  const std::string serviceDn = namingAttribute(prefix) + "=" + gzEscapeDnValue(serviceUser) + "," + context;
  const DirectorySettings settings = msDirectorySettings(server, port);
  const std::string connectText =
      "Could not connect to LDAP server '" + (server.empty() ? settings.uri : server) + "'.";

  // This connection stays bound as the service account for the searches; the user's bind gets a
  // connection of its own.
  DirectoryClient service(settings);
  if (service.miConnect() != LDAP_SUCCESS || service.miBind(serviceDn, servicePassword) != LDAP_SUCCESS) {
    plat::wipeSecret(servicePassword);
    plat::wipeSecret(password);
    fail(E_FAIL, connectText + "\n" + service.mzLastError(), source);
  }
  plat::wipeSecret(servicePassword);

  // The user's entry: the first context that holds a match decides, and it must hold
  // exactly one.
  const std::string name = gzEscapeFilterValue(user);
  DirectorySearch search;
  search.filter = "(|(sAMAccountName=" + name + ")(" + namingAttribute(prefix) + "=" + name + "))";
  search.attributes = {"userAccountControl"};
  HRESULT result = E_KESH_LOGIN_FAILED;
  std::string userDn;
  for (const std::string& base : contexts) {
    search.base = base;
    std::vector<DirectoryEntry> found;
    // An error that still brought entries falls through, and those entries decide. With none, the
    // next context is tried.
    if (service.miSearch(search, found) != LDAP_SUCCESS && found.empty()) continue;
    if (found.empty()) continue;
    if (found.size() > 1) {
      gvLogText(E_KESH_LOGIN_FAILED,
                "The user name '" + user + "' names " + std::to_string(found.size()) + " directory entries in '" +
                    base + "'; the log-in is refused.",
                "", source, kCatAuthentication);
      // Leaves the loop instead of going on, so an ambiguous name is not settled by a later
      // context.
      break;
    }
    const std::string control = found[0].mzFirst("userAccountControl");
    // A missing attribute counts as 0, so entries without userAccountControl are treated as
    // enabled. 512 (0x200) passes; 514 (0x202) has the disabled bit, leaves userDn empty and so
    // skips the bind.
    const long flags = control.empty() ? 0 : std::strtol(control.c_str(), nullptr, 10);
    if ((flags & 0x2) == 0) userDn = found[0].dn;
    break;
  }
  if (!userDn.empty()) {
    DirectoryClient own(settings);
    // A failed connection is given a code other than LDAP_INVALID_CREDENTIALS, so that it is
    // logged below as a password not checked. A plainly wrong password is not logged there.
    const int rc = own.miConnect() == LDAP_SUCCESS ? own.miBind(userDn, password) : LDAP_SERVER_DOWN;
    if (rc == LDAP_SUCCESS) {
      result = S_OK;
    } else if (rc != LDAP_INVALID_CREDENTIALS) {
      gvLogText(E_KESH_LOGIN_FAILED, "The directory did not check the password of '" + user + "'.", own.mzLastError(),
                source, kCatAuthentication);
    }
  }
  plat::wipeSecret(password);
  // The attempt is noted with the directory's verdict, before the SQL credentials are fetched, so
  // a failure to get those does not count as a wrong password.
  mvNoteLoginAttempt(user, result);
  if (result == S_OK) result = mhGetSqlCredentials();
  mvSetResult(result);
}

// Adds to the given set and does not clear it. Settings that cannot be read and a refused service
// bind throw, while a failed search in one context is logged and the other contexts are still
// read.
void LoginConnectionLDAP::mvSearchUsers(UserSet& users, bool withNames) {
  const char* source = "LoginConnectionLDAP::mvGetUsers";
  CRegKey key;
  if (!gbOpenLdapUsersKey(vaultName_, key, true))
    fail(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for LDAP users.", source);
  std::string serviceUser, servicePassword, context, server;
  mvGetUserAndPass(serviceUser, servicePassword);
  mvGetUserContext(context);
  const std::string prefix = msGetUserPrefix(key);
  std::vector<std::string> contexts;
  gvGetLdapContexts(key, contexts);
  const std::string serviceDn = namingAttribute(prefix) + "=" + gzEscapeDnValue(serviceUser) + "," + context;
  mvGetServer(server);
  const unsigned port = muiGetPort();
  // Inserted before the directory is contacted, so the administrator is present even when the
  // connection fails.
  users.insert(settings::kAdministrator.value);
  const DirectorySettings settings = msDirectorySettings(server, port);
  std::string uri;
  if (server.empty() && !(settings::glReadString(key, settings::kDirectoryUri, uri) == ERROR_SUCCESS && !uri.empty())) {
    plat::wipeSecret(servicePassword);
    fail(E_ZLC_CANT_READ_REGISTRY, "Could not get servername and/or distinguished names from the registry.", source);
  }
  DirectoryClient directory(settings);
  if (directory.miConnect() != LDAP_SUCCESS) {
    plat::wipeSecret(servicePassword);
    return;  // no connection: the list holds what it held
  }
  if (directory.miBind(serviceDn, servicePassword) != LDAP_SUCCESS) {
    plat::wipeSecret(servicePassword);
    fail(E_FAIL,
         "Could not connect to LDAP server '" + (server.empty() ? settings.uri : server) + "'.\n" +
             directory.mzLastError(),
         source);
  }
  plat::wipeSecret(servicePassword);

  // The order counts: the account name is preferred both as the sort key and as the entry's text,
  // with the naming attribute as the fallback.
  const std::vector<std::string> attributes = {"sAMAccountName", namingAttribute(prefix)};
  bool sortTried = false;
  std::string sortAttribute;
  for (const std::string& base : contexts) {
    std::string last;
    // Example: with a server limit of 1000 and 2500 sortable users, two pages end with
    // LDAP_SIZELIMIT_EXCEEDED and the third, of 500, ends with LDAP_SUCCESS, which stops the loop.
    for (int page = 0; page < kMaxPagesPerContext; ++page) {
      DirectorySearch search;
      search.base = base;
      search.scope = SearchScope::OneLevel;
      search.attributes = attributes;
      search.filter = kBaseUserFilter;
      std::vector<DirectoryEntry> entries;
      int rc = LDAP_SUCCESS;
      if (!sortTried) {
        // The first attribute the server sorts by serves every later search.
        sortTried = true;
        for (const std::string& a : attributes) {
          search.sortAttribute = a;
          bool sorted = false;
          // Drops the unsorted entries of the previous try. If no attribute can be sorted by, the
          // entries of the last try are kept and serve as this context's result.
          entries.clear();
          rc = directory.miSearch(search, entries, &sorted);
          if (sorted) {
            sortAttribute = a;
            break;
          }
        }
        if (sortAttribute.empty()) search.sortAttribute.clear();
      } else {
        search.sortAttribute = sortAttribute;
        // The first page of a context has no last value yet and uses the plain filter.
        if (!sortAttribute.empty() && !last.empty()) {
          const std::string a = sortAttribute, v = gzEscapeFilterValue(last);
          // LDAP filters have no "greater than", so it is built from ">=" and a negated "=". After
          // "bob" the filter is
          // (&(sAMAccountName>=bob)(!(sAMAccountName=bob))(|(objectClass=User)(objectClass=person))).
          search.filter = "(&(" + a + ">=" + v + ")(!(" + a + "=" + v + "))" + kBaseUserFilter + ")";
        }
        rc = directory.miSearch(search, entries);
      }
      // Reaching the size limit is the normal end of a page, not a failure, and entries that came
      // with another error are still listed.
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && entries.empty()) {
        const int n = rc;
        // Positive LDAP codes are wrapped as Win32-style HRESULTs, so 32 becomes 0x80070020;
        // negative ones already read as failures and pass unchanged.
        const HRESULT code = n > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<unsigned>(n) & 0xFFFF)) : n;
        gvLogText(code, "Failed to get users in context '" + base + "'",
                  "Error: " + (directory.mzLastError().empty() ? std::string("Unknown") : directory.mzLastError()),
                  source, kCatUserManagement);
        break;
      }
      for (const DirectoryEntry& e : entries) {
        std::string text;
        for (const std::string& a : attributes) {
          const std::string value = e.mzFirst(a);
          if (value.empty()) continue;
          if (a == sortAttribute) last = value;
          if (!text.empty()) text += "\n";
          text += value;
          // Without names the first non-empty attribute is the whole text; with names the values
          // are joined, as in "jdoe\nJohn Doe".
          if (!withNames) break;
        }
        if (!text.empty()) users.insert(text);
      }
      // Sorted pages go on after the last value seen until a page brings nothing new;
      // without a sort there is one search per context.
      if (entries.empty() || sortAttribute.empty() || last.empty() || rc == LDAP_SUCCESS) break;
    }
  }
}

void LoginConnectionLDAP::mvGetUsers(bool withSecondLine) {
  if (vaultName_.empty())
    fail(E_INVALIDARG, "No vault name specified to get users from.", "LoginConnectionLDAP::mvGetUsers");
  UserSet users;
  // The whole set is collected before anything is sent, so an exception from the search leaves no
  // partly sent list.
  mvSearchUsers(users, withSecondLine);
  for (const std::string& entry : users) {
    if (withSecondLine) {
      // "jdoe\nJohn Doe" is sent as "jdoe" and "John Doe". An entry with one value has no line
      // break and is sent as both parts.
      const size_t cut = entry.find('\n');
      if (cut != std::string::npos && cut > 0)
        mvSendListEntry(entry.substr(0, cut), entry.substr(cut + 1));
      else
        mvSendListEntry(entry, entry);
    } else {
      mvSendListEntry(entry);
    }
  }
  mvSendZero();
}

// The result is 0 when the user is found and 1 when not. The 1 is set first, so it also stands if
// the search throws.
void LoginConnectionLDAP::mvUserExists() {
  mvSetResult(1);
  UserSet users;
  mvSearchUsers(users, false);
  if (users.count(record_.mzGetUserName())) mvSetResult(0);
}

// On return the list holds just the names not found, in their former order. The search runs before
// the list is touched, so an exception leaves it whole.
void LoginConnectionLDAP::mvUsersExist(std::vector<std::string>& names) {
  UserSet users;
  mvSearchUsers(users, false);
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return users.count(n) > 0; }),
              names.end());
}
