// User look-ups in the global catalog: the directory that covers every domain of the
// organisation (an Active Directory global catalog on port 3268/3269, or any LDAP
// directory), reached as a configured service account.
//
// Settings: the server key's sub-key `GlobalCatalog`:
//   `Uri`            REG_SZ: the catalog's address, "ldap://gc.example.test:3268",
//                    "ldaps://gc.example.test:3269" or "ldapi://...".
//   `Username`       REG_SZ: the name the service account binds with (a DN, or any name
//                    the directory takes for a simple bind).
//   `PWGuid`         REG_SZ: the name of the service account's password in the
//                    machine's secret store.
//   `StartTls`       DWORD: 0 none, 1 when the server offers it (default), 2 required.
//   `AllowPlainBind` DWORD: non-zero lets the password travel over an unencrypted
//                    connection (default 0: such a bind is refused).
//   `TimeoutSeconds` DWORD, 30: the bound of every directory call and the time limit of
//                    every search; connecting is bounded by a third of it, at least 3 s.
//   `Domains`        REG_MULTI_SZ: the NetBIOS domains and their naming contexts, one
//                    entry each, "NETBIOS=dc=example,dc=test". Without entries the map
//                    is read from the directory: the entries below
//                    "CN=Partitions,CN=Configuration,<root naming context>" that carry
//                    nETBIOSName and nCName (Active Directory's cross-references); a
//                    directory without them gives an empty map.
// Without `Uri`, `Username` or `PWGuid` the catalog is not configured: the look-ups
// never search anonymously, they take their fallback instead.
//
// Names: "DOMAIN\account" is an account of a domain of the map; a distinguished name
// belongs to the domain whose naming context holds it (the deepest one when contexts
// nest). Every value from outside enters a filter escaped. An account name that
// matches several users of the searched contexts is treated as unknown: the answer
// would otherwise depend on the order the server happens to return.
//
// The look-ups keep no state between calls: each opens its own connection, so they may
// run on any number of threads at once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DirectoryClient.h"
#include "SettingsCatalogue.h"
#include "platform/Types.h"

// The server key's sub-key that holds the settings above.
inline constexpr const char* kGlobalCatalogKey = settings::kAtGlobalCatalog[0];

// One domain of the map.
struct DirectoryDomain {
  std::string netbiosName;    // "CORVANE"
  std::string namingContext;  // "dc=corvane,dc=test"
};

struct GlobalCatalogSettings {
  DirectorySettings directory;           // Uri, StartTls, AllowPlainBind, TimeoutSeconds
  std::string bindName;                  // Username
  std::string passwordName;              // PWGuid
  bool kerberos = false;                 // KerberosBind: bind with the service's Kerberos identity instead
  std::vector<DirectoryDomain> domains;  // Domains, in stored order
};

// Reads the settings; false when the catalog is not configured (see above).
bool gbReadGlobalCatalogSettings(GlobalCatalogSettings& settings);

// The entries of a `Domains` value: "NETBIOS=naming context"; entries without "=" or
// with an empty side are left out.
std::vector<DirectoryDomain> gvParseDirectoryDomains(const std::vector<std::string>& entries);

// A connection to the catalog, bound as the service account, with its domain map.
class GlobalCatalog {
 public:
  GlobalCatalog(DirectorySettings settings, std::vector<DirectoryDomain> domains);
  // Connects and binds with Kerberos (DirectoryClient::miBindKerberos), then learns the
  // domains as miOpen does.
  int miOpenKerberos();

  DirectoryClient& mrClient() { return client_; }
  const std::vector<DirectoryDomain>& mvDomains() const { return domains_; }

  // Connects and binds; an empty map is then read from the directory. LDAP's result.
  int miOpen(const std::string& bindName, const std::string& password);

  // The naming contexts a search for an account of `domain` covers: the domain's own
  // when the map knows it; otherwise every context of the map, or, with an empty map,
  // every naming context the directory announces.
  std::vector<std::string> mvSearchBases(std::string_view domain);

  // The NetBIOS name of the domain whose naming context holds `dn`; false when no
  // domain of the map holds it.
  bool mbDomainOfDn(std::string_view dn, std::string& domain) const;
  // "DOMAIN\account" to the distinguished name of the one entry of that account name
  // below the domain's naming context; false for a domain the map does not know, or
  // when no entry or several carry the name.
  bool mbDnOfNt4Name(std::string_view nt4Name, std::string& dn);
  // A distinguished name to "DOMAIN\sAMAccountName"; false when the entry cannot be
  // read, has no account name, or lies in no domain of the map.
  bool mbNt4NameOfDn(const std::string& dn, std::string& nt4Name);

 private:
  void mvDiscoverDomains();
  std::vector<std::string> mvAnnouncedContexts();

  DirectoryClient client_;
  std::vector<DirectoryDomain> domains_;
};

// A distinguished name in one spelling (LDAPv3 form, lower case), so that two names of
// one entry compare equal; empty when malformed.
std::string gzNormalizeDn(std::string_view dn);

// Outcome of a search for the one entry of a name.
enum class Found { Failed, None, One, Several };

// Searches every base (subtree) for `filter` and keeps the entries that lie in a domain
// of the map (every entry with an empty map); with `onlyDomain` naming a domain of the
// map, only that domain's entries, so that a domain nested below another belongs to
// itself. One entry seen under two nested bases counts once; a base that does not
// exist is passed over. One for exactly one entry (`found` gets it), Several when the
// name is ambiguous (the answer would otherwise depend on the order the server returns
// them), Failed with the LDAP result in `rc` when a search fails.
Found geFindOne(GlobalCatalog& catalog, const std::vector<std::string>& bases, const std::string& filter,
                const std::vector<std::string>& attributes, DirectoryEntry& found, int& rc,
                std::string_view onlyDomain = {});

// Opens the configured catalog: a connected client bound as the service account.
// S_OK; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the catalog is not configured;
// E_ZLC_BAD_USER_ACCOUNT when the password cannot be read from the secret store;
// E_FAIL when the directory cannot be reached or refuses the bind (the directory's
// text, which never holds the password, goes to `errorText` when given).
HRESULT ghGetGlobalCatalog(std::unique_ptr<GlobalCatalog>& catalog, std::string* errorText = nullptr);

// One directory user as 28 texts. The field order is fixed: the directory-record
// answer of the protocol sends them in this order.
struct ADUserInfo {
  enum Field {
    AccountName,          // sAMAccountName
    DisplayName,          // displayName
    FirstName,            // givenName
    Surname,              // sn
    MiddleName,           // middleName
    PersonalTitle,        // personalTitle
    GenerationQualifier,  // generationQualifier
    Mail,                 // mail
    ProxyAddresses,       // proxyAddresses: every address, each followed by ";"
    ProxyAddresses1,      // proxyAddresses1
    Title,                // title
    Department,           // department
    Company,              // company
    Telephone,            // telephoneNumber
    Mobile,               // mobile
    HomePhone,            // homePhone
    Office,               // physicalDeliveryOfficeName
    StreetAddress,        // streetAddress
    PostalCode,           // postalcode
    Locality,             // l
    State,                // st
    Country,              // co
    Initials,             // initials
    Userdata,             // Userdata: no attribute unless the mapping names one
    Userdata2,            // Userdata2: likewise
    Userdata3,            // Userdata3: likewise
    UserPrincipalName,    // userPrincipalName, never mapped
    Domain,               // the NetBIOS domain of the user
    kFieldCount
  };
  std::array<std::string, kFieldCount> fields;

  std::string& operator[](Field f) { return fields[f]; }
  const std::string& operator[](Field f) const { return fields[f]; }

  // Empties every field but the two proxy-address fields, which become "@".
  void mvReset();
};

// The record's fields in the order of the 28 lines of a user: the directory-record answer
// of the log-in requests and the user line text of the group expansion send them in this
// order, and the attribute reads ask in it (the first kUserLineRequested when the
// attributes are asked for, the rest after them; Domain, last, is read from no attribute).
inline constexpr std::array<ADUserInfo::Field, ADUserInfo::kFieldCount> kUserLineOrder = {
    ADUserInfo::AccountName,     ADUserInfo::DisplayName,   ADUserInfo::Mail,
    ADUserInfo::Title,           ADUserInfo::Department,    ADUserInfo::Surname,
    ADUserInfo::MiddleName,      ADUserInfo::PersonalTitle, ADUserInfo::GenerationQualifier,
    ADUserInfo::Mobile,          ADUserInfo::Telephone,     ADUserInfo::HomePhone,
    ADUserInfo::Company,         ADUserInfo::Office,        ADUserInfo::StreetAddress,
    ADUserInfo::PostalCode,      ADUserInfo::Locality,      ADUserInfo::State,
    ADUserInfo::Country,         ADUserInfo::FirstName,     ADUserInfo::ProxyAddresses,
    ADUserInfo::ProxyAddresses1, ADUserInfo::Initials,      ADUserInfo::Userdata,
    ADUserInfo::Userdata2,       ADUserInfo::Userdata3,     ADUserInfo::UserPrincipalName,
    ADUserInfo::Domain,
};
// The fields of kUserLineOrder up to the third e-mail address and the initials.
inline constexpr size_t kUserLineRequested = 23;
// The fields read from an attribute: every field of kUserLineOrder but the last, Domain.
inline constexpr std::span<const ADUserInfo::Field> gaUserAttributeFields() {
  return std::span<const ADUserInfo::Field>(kUserLineOrder).first(ADUserInfo::kFieldCount - 1);
}

// The property name under which the mapping knows a field (fields AccountName to
// UserPrincipalName); empty for Domain.
const char* gpPropertyName(ADUserInfo::Field field);

// Appends the pieces of `text` between `delimiter`s, in order: a delimiter at the end
// adds no empty piece, two adjacent ones add an empty piece.
void gvSplitString(std::string_view text, char delimiter, std::vector<std::string>& pieces);

// A property mapping "property,attribute;property,attribute" as (property, attribute)
// pairs; a piece without a comma gives an empty attribute.
std::vector<std::pair<std::string, std::string>> gvParsePropertyMapping(std::string_view mapping);

// The attribute a property is read from: that of the first pair whose property equals
// it without regard to case; without one the property's own name, except that
// "Userdata", "Userdata2" and "Userdata3" have none (empty).
std::string gzDropPlaceholderValue(std::string_view property,
                                   const std::vector<std::pair<std::string, std::string>>& pairs);

// The text with every line feed replaced by a blank.
std::string gzSingleLineText(std::string_view text);

// Reads a user's directory data: `name` is "DOMAIN\account" (searched below that
// domain's naming context when the map knows the domain, else everywhere) or an
// account name, matched against the user principal name and the account name of the
// catalog's users. True when exactly one user matched; the record (when given) is then
// reset and filled, otherwise left as it was. `mapping` (may be null) redirects
// properties to other attributes. Field ProxyAddresses keeps "@" for a user without
// proxy addresses (and when the mapping redirects it, takes the first value of the
// other attribute, like every other field); every value is made single-line.
bool ghReadUserAttributes(std::string name, const char* mapping, ADUserInfo* info);

// The full name of an account reference "\DOMAIN\account" or "\account". A reference
// that does not begin with a backslash is not an account reference: it is returned
// unchanged without any look-up. An account of a domain the catalog finds gives the
// user's display name (else its cn), and its mail to `mail` when given; otherwise, for
// an account of this computer (no domain, ".", this computer's name or "BUILTIN"), the
// full name of the local account (the first comma-separated part of its GECOS field),
// with `local` (when given) set to true. Empty when neither answers.
void gzGetAccountFullName(std::string& fullName, std::string_view reference, bool* local, std::string* mail);

// The same for a name "DOMAIN\account" (or an account alone, which only the local
// accounts answer).
void ghFindUserInGlobalCatalog(std::string& fullName, std::string_view name, bool* local, std::string* mail);

// The full name of an account, "DOMAIN\account" or a bare account name (which only the
// local accounts answer): gzGetAccountFullName of "\" + account, without the mail.
// Empty when unknown; it reports no error.
std::string gzGetFullName(std::string_view account, bool* local);
