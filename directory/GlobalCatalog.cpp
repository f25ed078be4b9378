/*
 * Opens a bound directory connection from the machine's settings and uses it to translate between
 * DOMAIN\account names and distinguished names, and to read user records and full names. Callers
 * get a connection from ghGetGlobalCatalog, which connects, binds and, when no domains are
 * configured, discovers them. The list of domains then steers the rest: it gives the search bases
 * and decides to which domain an entry found belongs. geFindOne is the common search and insists
 * on a single match. The full-name functions fall back to the local account database for names
 * that belong to this computer.
 */
#include "GlobalCatalog.h"

#include <ldap.h>
#include <pwd.h>
#include <unistd.h>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ForeignStack.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Leaves three parentheses open, which ghReadUserAttributes closes after adding the account twice:
// for "ann" the end reads "(userPrincipalName=ann)(sAMAccountName=ann)))".
constexpr const char* kUserFilterHead = "(&(objectClass=user)(objectCategory=person)(|(userPrincipalName=";

// A REG_SZ value, or nothing.
bool readString(HKEY key, const char* name, std::string& text) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  // On a missing value or another type `text` keeps what it held, so callers see their own
  // default.
  if (plat::regGetValue(key, "", name, type, data) != ERROR_SUCCESS || type != REG_SZ) return false;
  text = plat::fromUtf16leToNul(data);
  return true;
}

// A distinguished name in one spelling (LDAPv3 form, lower case), so that names can be
// compared and one can be tested for lying below another; empty when malformed.
std::string normalDn(std::string_view dn) {
  const std::string in(dn);
  char* out = nullptr;
  if (ldap_dn_normalize(in.c_str(), LDAP_DN_FORMAT_LDAP, &out, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !out)
    return {};
  // The text is copied before the library's buffer is released; the buffer came from the LDAP
  // library and has to go back through its own free function.
  std::string text = plat::toLower(out);
  ldap_memfree(out);
  return text;
}

// True when the normalised `dn` is `context` or lies below it: the rest before it must
// end at an RDN separator, not at an escaped comma inside a value.
bool liesIn(const std::string& dn, const std::string& context) {
  // A malformed context normalises to an empty string, and that must match nothing.
  if (context.empty() || dn.size() < context.size()) return false;
  if (dn.compare(dn.size() - context.size(), context.size(), context) != 0) return false;
  if (dn.size() == context.size()) return true;
  // For "cn=a,dc=x" in "dc=x" this is 9 - 4 - 1 = 4, the comma just before the context. Without
  // this test "dc=ax" would count as lying in a context that is merely its tail.
  size_t comma = dn.size() - context.size() - 1;
  if (dn[comma] != ',') return false;
  // An odd run of backslashes before the comma means the comma itself is escaped and belongs to a
  // value; an even run is made of escaped backslashes, and the comma separates. The loop condition
  // keeps the index from going below the start of the string.
  size_t backslashes = 0;
  while (comma > backslashes && dn[comma - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

// An empty domain counts as this computer, so a name given without a backslash is looked up among
// the local accounts.
bool isThisComputer(std::string_view domain) {
  return domain.empty() || domain == "." || plat::iequals(domain, "BUILTIN") ||
         (!ComputerName::gzGetName().empty() && plat::iequals(domain, ComputerName::gzGetName()));
}

// The full name of a local account: its GECOS field up to the first comma.
std::string localFullName(const std::string& account) {
  if (account.empty()) return {};
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no limit; 4096 is then just a first size, as the
  // loop below enlarges the buffer on demand.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = plat::onForeignStack(
        [&] { return ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found); });
    // ERANGE means that the entry did not fit. The buffer doubles until it has reached 1 MiB,
    // after which the error ends the look-up with an empty name.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown account is reported as rc 0 with a null `found`, so both have to be tested.
    if (rc != 0 || !found || !found->pw_gecos) return {};
    break;
  }
  // The strings of the entry lie inside `buffer`, so the field is copied while the buffer still
  // exists. "Ann Lee,Room 4" gives "Ann Lee"; without a comma the whole field is taken.
  const std::string gecos = found->pw_gecos;
  return gecos.substr(0, gecos.find(','));
}

// The step where the global catalog answers a name lookup; false sends the caller to
// the fallback.
bool fullNameFromCatalog(std::string_view name, std::string& fullName, std::string* mail) {
  // Resolves the name to a distinguished name first, then reads that one entry by base scope,
  // because the first search asks only for sAMAccountName. The outputs are written only once the
  // entry has been read. True is also returned when the entry has neither displayName nor cn, and
  // then no fallback follows.
  if (name.find('\\') == std::string_view::npos) return false;
  std::unique_ptr<GlobalCatalog> catalog;
  if (ghGetGlobalCatalog(catalog) != S_OK) return false;
  std::string dn;
  if (!catalog->mbDnOfNt4Name(name, dn)) return false;
  DirectorySearch search;
  search.base = dn;
  search.scope = SearchScope::Base;
  search.filter = "(objectClass=user)";
  search.attributes = {"displayName", "cn", "mail"};
  std::vector<DirectoryEntry> entries;
  if (catalog->mrClient().miSearch(search, entries) != LDAP_SUCCESS || entries.size() != 1) return false;
  const DirectoryEntry& user = entries.front();
  fullName = user.mzFirst("displayName");
  if (fullName.empty()) fullName = user.mzFirst("cn");
  if (mail) *mail = user.mzFirst("mail");
  return true;
}

// The look-up shared by the full-name functions.
void findFullName(std::string& fullName, std::string_view name, bool* local, std::string* mail) {
  fullName.clear();
  if (fullNameFromCatalog(name, fullName, mail)) return;
  fullName.clear();
  const size_t slash = name.find('\\');
  const std::string_view domain = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  const std::string_view account = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only this computer's own accounts are known here; a domain the catalog cannot
  // answer for has no other source.
  if (!isThisComputer(domain)) return;
  // Set as soon as the name belongs to this computer, even if no such account exists. It is not
  // set to false on the other paths, so the caller has to initialise it.
  if (local) *local = true;
  fullName = localFullName(std::string(account));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Settings and the connection

std::vector<DirectoryDomain> gvParseDirectoryDomains(const std::vector<std::string>& entries) {
  std::vector<DirectoryDomain> domains;
  for (const std::string& entry : entries) {
    // The first "=" separates the two parts, since the naming context contains more of them:
    // "CORVANE=DC=corvane,DC=test" gives "CORVANE" and "DC=corvane,DC=test". Entries with either
    // part empty are dropped.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) continue;
    domains.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
  }
  return domains;
}

// Starts from the defaults, so nothing of an earlier read survives. The result says whether the
// settings suffice to open a connection: a URI, plus either Kerberos or both a bind name and the
// name of the stored password. On false the fields read so far remain filled in.
bool gbReadGlobalCatalogSettings(GlobalCatalogSettings& settings) {
  settings = GlobalCatalogSettings();
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, ::settings::gzSettingKey(::settings::kGlobalCatalogUsername), KEY_READ) !=
      ERROR_SUCCESS)
    return false;
  // The results of these reads are ignored on purpose: a value that is missing leaves its field
  // empty, and the return expression tests for that.
  readString(key, ::settings::kDirectoryUri.value, settings.directory.uri);
  readString(key, ::settings::kGlobalCatalogUsername.value, settings.bindName);
  readString(key, ::settings::kGlobalCatalogPasswordName.value, settings.passwordName);
  DWORD kerberos = 0;
  settings.kerberos =
      ::settings::glReadDword(key, ::settings::kGlobalCatalogKerberosBind, kerberos) == ERROR_SUCCESS && kerberos != 0;
  gvReadDirectoryOptions(key, settings.directory);
  if (std::vector<std::string> domains;
      ::settings::glReadList(key, ::settings::kGlobalCatalogDomains, domains) == ERROR_SUCCESS)
    settings.domains = gvParseDirectoryDomains(domains);
  return !settings.directory.uri.empty() &&
         (settings.kerberos || (!settings.bindName.empty() && !settings.passwordName.empty()));
}

GlobalCatalog::GlobalCatalog(DirectorySettings settings, std::vector<DirectoryDomain> domains)
    : client_(std::move(settings)), domains_(std::move(domains)) {}

int GlobalCatalog::miOpenKerberos() {
  int rc = client_.miConnect();
  if (rc != LDAP_SUCCESS) return rc;
  rc = client_.miBindKerberos();
  if (rc != LDAP_SUCCESS) return rc;
  // Discovery searches over the connection, so it comes after the bind, and it runs only when no
  // domains were configured. Its failure does not fail the opening; the list then stays empty and
  // mvSearchBases falls back to the announced contexts.
  if (domains_.empty()) mvDiscoverDomains();
  return LDAP_SUCCESS;
}

// Takes the same steps as miOpenKerberos, with a simple bind in place of the ticket. The first
// failing step ends it and its LDAP code is returned.
int GlobalCatalog::miOpen(const std::string& bindName, const std::string& password) {
  int rc = client_.miConnect();
  if (rc != LDAP_SUCCESS) return rc;
  rc = client_.miBind(bindName, password);
  if (rc != LDAP_SUCCESS) return rc;
  if (domains_.empty()) mvDiscoverDomains();
  return LDAP_SUCCESS;
}

std::vector<std::string> GlobalCatalog::mvAnnouncedContexts() {
  DirectorySearch search;
  search.base = "";
  search.scope = SearchScope::Base;
  // The empty base names the root DSE. Its attributes are operational, so a server returns them
  // only when they are asked for by name.
  search.attributes = {"namingContexts"};
  std::vector<DirectoryEntry> entries;
  if (client_.miSearch(search, entries) != LDAP_SUCCESS || entries.empty()) return {};
  const std::vector<std::string>* contexts = entries.front().mpValues("namingContexts");
  return contexts ? *contexts : std::vector<std::string>();
}

// Active Directory keeps a cross-reference per domain below CN=Partitions of its
// configuration partition: nETBIOSName "CORVANE", nCName "DC=corvane,DC=test".
void GlobalCatalog::mvDiscoverDomains() {
  DirectorySearch rootDse;
  rootDse.base = "";
  rootDse.scope = SearchScope::Base;
  rootDse.attributes = {"namingContexts", "rootDomainNamingContext", "configurationNamingContext"};
  std::vector<DirectoryEntry> roots;
  if (client_.miSearch(rootDse, roots) != LDAP_SUCCESS || roots.empty()) return;
  const DirectoryEntry& root = roots.front();
  std::string configuration = root.mzFirst("configurationNamingContext");
  // Without an announced configuration partition its name is built from the forest's root domain,
  // or failing that from the first naming context: "DC=corvane,DC=test" leads to
  // "CN=Configuration,DC=corvane,DC=test".
  if (configuration.empty()) {
    std::string rootContext = root.mzFirst("rootDomainNamingContext");
    if (rootContext.empty()) rootContext = root.mzFirst("namingContexts");
    if (rootContext.empty()) return;
    configuration = "CN=Configuration," + rootContext;
  }
  DirectorySearch partitions;
  partitions.base = "CN=Partitions," + configuration;
  partitions.scope = SearchScope::OneLevel;
  // Requires both attributes, so a cross-reference that has no NetBIOS name does not become a
  // domain.
  partitions.filter = "(&(nETBIOSName=*)(nCName=*))";
  partitions.attributes = {"nETBIOSName", "nCName"};
  partitions.pageSize = 100;
  std::vector<DirectoryEntry> entries;
  // The client may have appended entries before a failure; they are discarded here, so a list cut
  // short is not taken for the full set of domains.
  if (client_.miSearch(partitions, entries) != LDAP_SUCCESS) return;
  for (const DirectoryEntry& e : entries) {
    DirectoryDomain d{e.mzFirst("nETBIOSName"), e.mzFirst("nCName")};
    if (!d.netbiosName.empty() && !d.namingContext.empty()) domains_.push_back(std::move(d));
  }
}

// A known domain yields its own context alone. An empty or unknown domain yields the distinct
// contexts of the known domains, so an unknown name widens the search instead of ending it. The
// comparison here is by exact spelling; an entry reached through two spellings of one context is
// caught by geFindOne.
std::vector<std::string> GlobalCatalog::mvSearchBases(std::string_view domain) {
  std::vector<std::string> bases;
  if (!domain.empty())
    for (const DirectoryDomain& d : domains_)
      if (plat::iequals(d.netbiosName, domain)) return {d.namingContext};
  if (domains_.empty()) return mvAnnouncedContexts();
  for (const DirectoryDomain& d : domains_)
    if (std::find(bases.begin(), bases.end(), d.namingContext) == bases.end()) bases.push_back(d.namingContext);
  return bases;
}

bool GlobalCatalog::mbDomainOfDn(std::string_view dn, std::string& domain) const {
  const std::string normal = normalDn(dn);
  if (normal.empty()) return false;
  size_t deepest = 0;
  bool found = false;
  for (const DirectoryDomain& d : domains_) {
    const std::string context = normalDn(d.namingContext);
    // A child domain's context also lies within its parent's, so the longest match decides:
    // "cn=ann,dc=sales,dc=corvane,dc=test" matches contexts of 18 and 27 characters and belongs to
    // the latter. Both sides are normalised first, which makes the lengths comparable. `domain` is
    // left alone when nothing matches.
    if (liesIn(normal, context) && (!found || context.size() > deepest)) {
      deepest = context.size();
      domain = d.netbiosName;
      found = true;
    }
  }
  return found;
}

bool GlobalCatalog::mbDnOfNt4Name(std::string_view nt4Name, std::string& dn) {
  const size_t slash = nt4Name.find('\\');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == nt4Name.size()) return false;
  const std::string_view domain = nt4Name.substr(0, slash);
  // Only domains in the list can be resolved; for others the answer is false without a search.
  const auto d = std::find_if(domains_.begin(), domains_.end(),
                              [&](const DirectoryDomain& x) { return plat::iequals(x.netbiosName, domain); });
  if (d == domains_.end()) return false;
  DirectoryEntry entry;
  const std::string filter = "(sAMAccountName=" + gzEscapeFilterValue(nt4Name.substr(slash + 1)) + ")";
  int rc = LDAP_SUCCESS;
  // The domain is passed along with its context because a subtree search may also reach a child
  // domain, whose entries must not answer for this one. `rc` is dropped: a failed search looks the
  // same to the caller as no match or several.
  if (geFindOne(*this, {d->namingContext}, filter, {"sAMAccountName"}, entry, rc, d->netbiosName) != Found::One)
    return false;
  dn = entry.dn;
  return true;
}

// The domain part comes from the known contexts and only the account part from the entry. A name
// outside those contexts is therefore refused before the server is asked. `nt4Name` is written
// only on success.
bool GlobalCatalog::mbNt4NameOfDn(const std::string& dn, std::string& nt4Name) {
  std::string domain;
  if (!mbDomainOfDn(dn, domain)) return false;
  DirectorySearch search;
  search.base = dn;
  search.scope = SearchScope::Base;
  search.attributes = {"sAMAccountName"};
  std::vector<DirectoryEntry> entries;
  if (client_.miSearch(search, entries) != LDAP_SUCCESS || entries.size() != 1) return false;
  const std::string account = entries.front().mzFirst("sAMAccountName");
  if (account.empty()) return false;
  nt4Name = domain + "\\" + account;
  return true;
}

std::string gzNormalizeDn(std::string_view dn) { return normalDn(dn); }

// Searches the bases in turn and counts distinct entries across them, stopping at the second. `rc`
// carries an error code only with Found::Failed and is LDAP_SUCCESS otherwise. `found` is filled
// at the first hit, so it is meaningful only with Found::One.
Found geFindOne(GlobalCatalog& catalog, const std::vector<std::string>& bases, const std::string& filter,
                const std::vector<std::string>& attributes, DirectoryEntry& found, int& rc,
                std::string_view onlyDomain) {
  // The restriction to `onlyDomain` applies only if that is a known domain. For an unknown one
  // hits from the other domains are accepted, matching the wide bases that mvSearchBases returns
  // in that case.
  bool mapped = false;
  for (const DirectoryDomain& d : catalog.mvDomains())
    mapped = mapped || (!onlyDomain.empty() && plat::iequals(d.netbiosName, onlyDomain));
  std::vector<std::string> seen;
  rc = LDAP_SUCCESS;
  for (const std::string& base : bases) {
    DirectorySearch search;
    search.base = base;
    search.scope = SearchScope::Subtree;
    search.filter = filter;
    search.attributes = attributes;
    search.sizeLimit = 2;  // a second match already makes the name ambiguous
    std::vector<DirectoryEntry> entries;
    const int result = catalog.mrClient().miSearch(search, entries);
    // A base that this server does not hold is no failure, as the name may still be found below
    // another base.
    if (result == LDAP_NO_SUCH_OBJECT) continue;
    // Reaching the size limit is an expected outcome with a limit of 2, and the entries received
    // before it are still examined.
    if (result != LDAP_SUCCESS && result != LDAP_SIZELIMIT_EXCEEDED) {
      rc = result;
      return Found::Failed;
    }
    for (DirectoryEntry& e : entries) {
      std::string domain;
      // With known domains, an entry that lies in none of them is ignored. With an empty list this
      // test is skipped and `domain` stays empty.
      if (!catalog.mvDomains().empty() && !catalog.mbDomainOfDn(e.dn, domain)) continue;
      if (mapped && !plat::iequals(domain, onlyDomain)) continue;
      const std::string normal = normalDn(e.dn);
      // Overlapping bases, such as a parent and its child domain, can deliver the same entry
      // twice; it must not make the name ambiguous.
      if (std::find(seen.begin(), seen.end(), normal) != seen.end()) continue;
      seen.push_back(normal);
      if (seen.size() > 1) return Found::Several;
      found = std::move(e);
    }
  }
  return seen.empty() ? Found::None : Found::One;
}

// Each successful call opens a connection of its own, which the caller then owns. `catalog` is
// emptied first and set only after the bind succeeded. `errorText` is filled only when connecting
// or binding failed, not when the settings are incomplete or the password cannot be retrieved.
HRESULT ghGetGlobalCatalog(std::unique_ptr<GlobalCatalog>& catalog, std::string* errorText) {
  catalog.reset();
  GlobalCatalogSettings settings;
  if (!gbReadGlobalCatalogSettings(settings)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (settings.kerberos) {
    // The service's identity: its ticket cache, else the keys of its keytab
    // (::settings::kKerberosKeytab), which serve as the client keytab unless one is set.
    static std::once_flag keytabOnce;
    // Runs once per process, so a later change of the keytab setting has no effect until a
    // restart. It has to precede the bind, which finds the keytab through this variable; a value
    // already in the environment is kept.
    std::call_once(keytabOnce, [] {
      if (::getenv("KRB5_CLIENT_KTNAME")) return;
      const std::string keytab = ::settings::goReadMachineString(::settings::kKerberosKeytab).value_or("");
      if (!keytab.empty()) ::setenv("KRB5_CLIENT_KTNAME", keytab.c_str(), 0);
    });
    auto opened = std::make_unique<GlobalCatalog>(settings.directory, settings.domains);
    if (opened->miOpenKerberos() != LDAP_SUCCESS) {
      if (errorText) *errorText = opened->mrClient().mzLastError();
      return E_FAIL;
    }
    catalog = std::move(opened);
    return S_OK;
  }
  std::string password;
  try {
    password = gzRetrievePrivateData(settings.passwordName);
  } catch (const plat::ComError&) {
    return E_ZLC_BAD_USER_ACCOUNT;
  }
  auto opened = std::make_unique<GlobalCatalog>(settings.directory, settings.domains);
  const int rc = opened->miOpen(settings.bindName, password);
  // Wiped before the result is examined, so that the failure return below is covered as well.
  plat::wipeSecret(password);
  if (rc != LDAP_SUCCESS) {
    if (errorText) *errorText = opened->mrClient().mzLastError();
    return E_FAIL;
  }
  catalog = std::move(opened);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// The user record

namespace {

// Indexed by ADUserInfo::Field, so the order must follow that enumeration. The names serve both as
// the keys of the administrator's mapping and as the attributes read when no mapping is given.
const char* const kPropertyNames[ADUserInfo::kFieldCount] = {"sAMAccountName",
                                                             "displayName",
                                                             "givenName",
                                                             "sn",
                                                             "middleName",
                                                             "personalTitle",
                                                             "generationQualifier",
                                                             "mail",
                                                             "proxyAddresses",
                                                             "proxyAddresses1",
                                                             "title",
                                                             "department",
                                                             "company",
                                                             "telephoneNumber",
                                                             "mobile",
                                                             "homePhone",
                                                             "physicalDeliveryOfficeName",
                                                             "streetAddress",
                                                             "postalcode",
                                                             "l",
                                                             "st",
                                                             "co",
                                                             "initials",
                                                             "Userdata",
                                                             "Userdata2",
                                                             "Userdata3",
                                                             "userPrincipalName",
                                                             ""};

// The order in which the attributes are asked for (the record's line order up to the
// initials); the administrator-defined ones follow, each only when mapped.
constexpr std::span<const ADUserInfo::Field> kRequestOrder =
    std::span<const ADUserInfo::Field>(kUserLineOrder).first(kUserLineRequested);

}  // namespace

const char* gpPropertyName(ADUserInfo::Field field) {
  return field >= 0 && field < ADUserInfo::kFieldCount ? kPropertyNames[field] : "";
}

// The two "@" values survive for attributes without a value, since ghReadUserAttributes skips
// those when it fills the record.
void ADUserInfo::mvReset() {
  for (std::string& f : fields) f.clear();
  fields[ProxyAddresses] = "@";
  fields[ProxyAddresses1] = "@";
}

// Appends to `pieces` without clearing it. Empty pieces between delimiters are kept, but a
// delimiter at the end adds none: "a,,b," gives "a", "" and "b".
void gvSplitString(std::string_view text, char delimiter, std::vector<std::string>& pieces) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// "mail,otherMail;title," gives ("mail","otherMail") and ("title",""). Anything after a second
// comma within a piece is ignored.
Pairs gvParsePropertyMapping(std::string_view mapping) {
  std::vector<std::string> pieces;
  gvSplitString(mapping, ';', pieces);
  Pairs pairs;
  for (const std::string& piece : pieces) {
    std::vector<std::string> tokens;
    gvSplitString(piece, ',', tokens);
    pairs.emplace_back(tokens.empty() ? std::string() : tokens[0], tokens.size() > 1 ? tokens[1] : std::string());
  }
  return pairs;
}

// Picks the attribute that supplies a record field. The first pair for the property wins, and an
// empty second half switches the field off, because an empty attribute is not requested. Without a
// pair the property's own name is used, except for the three Userdata fields, which exist only
// when mapped.
std::string gzDropPlaceholderValue(std::string_view property, const Pairs& pairs) {
  for (const auto& p : pairs)
    if (plat::iequals(p.first, property)) return p.second;
  if (plat::iequals(property, "Userdata") || plat::iequals(property, "Userdata2") ||
      plat::iequals(property, "Userdata3"))
    return {};
  return std::string(property);
}

std::string gzSingleLineText(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// Finds the one user that fits the name and copies the mapped attributes into the record. A null
// `info` turns the call into a test for whether such a user exists. On failure the record is left
// untouched, as it is reset only after the user was found.
bool ghReadUserAttributes(std::string name, const char* mapping, ADUserInfo* info) {
  const size_t slash = name.find('\\');
  const std::string domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string account = slash == std::string::npos ? name : name.substr(slash + 1);
  if (account.empty()) return false;

  std::unique_ptr<GlobalCatalog> catalog;
  if (ghGetGlobalCatalog(catalog) != S_OK) return false;

  const Pairs pairs = gvParsePropertyMapping(mapping ? mapping : "");
  std::array<std::string, ADUserInfo::kFieldCount> mapped;
  for (int f = 0; f <= ADUserInfo::Userdata3; ++f) mapped[f] = gzDropPlaceholderValue(kPropertyNames[f], pairs);
  // Set after the loop over the mappable fields, so the administrator's mapping cannot redirect
  // it.
  mapped[ADUserInfo::UserPrincipalName] = "userPrincipalName";

  std::vector<std::string> attributes;
  // Several fields may be mapped to one attribute; it is asked for once, compared without regard
  // to case, and the filling loop below hands its value to each of those fields.
  auto request = [&attributes](const std::string& attribute) {
    if (attribute.empty()) return;
    for (const std::string& a : attributes)
      if (plat::iequals(a, attribute)) return;
    attributes.push_back(attribute);
  };
  for (ADUserInfo::Field f : kRequestOrder) request(mapped[f]);
  request(mapped[ADUserInfo::UserPrincipalName]);
  for (ADUserInfo::Field f : {ADUserInfo::Userdata, ADUserInfo::Userdata2, ADUserInfo::Userdata3}) request(mapped[f]);

  const std::string value = gzEscapeFilterValue(account);
  const std::string filter = kUserFilterHead + value + ")(sAMAccountName=" + value + ")))";
  DirectoryEntry user;
  int rc = LDAP_SUCCESS;
  // The domain is used twice: it narrows the bases, and it filters the hits should the subtree
  // reach into another domain.
  if (geFindOne(*catalog, catalog->mvSearchBases(domain), filter, attributes, user, rc, domain) != Found::One)
    return false;
  if (!info) return true;

  info->mvReset();
  std::string userDomain;
  if (catalog->mbDomainOfDn(user.dn, userDomain)) (*info)[ADUserInfo::Domain] = userDomain;
  // The values are joined only while the field reads its own attribute: "A" and "B" become "A;B;",
  // with the closing semicolon. Mapped to another attribute, the field takes just the first value,
  // as the others do.
  const bool ownProxyAddresses = plat::iequals(mapped[ADUserInfo::ProxyAddresses], "proxyAddresses");
  for (const std::string& attribute : attributes) {
    const std::vector<std::string>* values = user.mpValues(attribute);
    if (!values || values->empty()) continue;  // nothing to read: the field keeps its value
    const std::string first = gzSingleLineText(values->front());
    for (int f = 0; f <= ADUserInfo::UserPrincipalName; ++f) {
      if (mapped[f].empty() || !plat::iequals(mapped[f], attribute)) continue;
      if (f == ADUserInfo::ProxyAddresses && ownProxyAddresses) {
        std::string all;
        for (const std::string& address : *values) all += gzSingleLineText(address) + ";";
        info->fields[f] = std::move(all);
      } else {
        info->fields[f] = first;
      }
    }
  }
  // Everything the record holds comes from the user's own entry, read in full above;
  // there is nothing left for a second read of the entry to complete.
  return true;
}

// ---------------------------------------------------------------------------------
// Full names

void gzGetAccountFullName(std::string& fullName, std::string_view reference, bool* local, std::string* mail) {
  // A leading backslash marks an account to look up: "\CORVANE\ann" searches for "CORVANE\ann",
  // whereas "Ann Lee" is already a full name and is returned as it stands, with `local` and `mail`
  // untouched. `reference` must not point into `fullName`, which is cleared first.
  fullName.clear();
  if (reference.empty()) return;
  if (reference.front() != '\\') {
    fullName = std::string(reference);
    return;
  }
  findFullName(fullName, reference.substr(1), local, mail);
}

// Takes the name without the leading backslash. Accounts of this computer are answered too,
// through the fallback in findFullName.
void ghFindUserInGlobalCatalog(std::string& fullName, std::string_view name, bool* local, std::string* mail) {
  findFullName(fullName, name, local, mail);
}

std::string gzGetFullName(std::string_view account, bool* local) {
  std::string fullName;
  // The added backslash forces a look-up; without it the account name would be returned as if it
  // were the full name.
  gzGetAccountFullName(fullName, "\\" + std::string(account), local, nullptr);
  return fullName;
}
