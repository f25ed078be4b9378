// Accounts of the realm and the directory that this computer's account database (NSS)
// does not know: a server joined to a Kerberos realm without sssd or winbind still has
// the realm (krb5.conf, the service keytab) and the global catalog of the server key
// (GlobalCatalog.h), and that is enough to log such an account in, check it against
// the account lists and list its groups.
//
// Realm and domain: the domain of the catalog's map whose naming context, read as a
// DNS name ("dc=corvane,dc=test" is "corvane.test"), equals the realm, letter case
// aside, is the realm's domain ("CORVANE" for CORVANE.TEST). A realm that no domain of
// the map matches has no directory accounts here.
//
// A principal "name@REALM" is the directory user of the realm's domain whose account
// name (sAMAccountName) or user principal name is `name`; the look-up binds as the
// catalog's configured service account and enters the name escaped. A name that
// several users of the domain carry is refused: which one logged in would otherwise
// depend on the order the server answers in.
//
// Such an account is on a key's lists when an entry of UsersList names the same
// directory user, or an entry of GroupsList a directory group it belongs to, nested
// groups included (the directory synchronisation's verdict, AllowedAccounts.h); a
// disabled directory account never is. The local rules (AccountLists.h) stay those of
// the accounts NSS knows: an account NSS knows is never checked here.
//
// Every call opens its own catalog connection, bounded by the catalog's time-outs, and
// holds no lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "AccountLists.h"
#include "platform/Types.h"

// The Kerberos realm of a domain as a log-in names it: a dotted name is a realm already
// (upper-cased); a NetBIOS name of the catalog's map gives the DNS name of its naming
// context, upper-cased. Empty when the catalog is not configured or does not know the
// name.
std::string gzRealmOfDomain(const std::string& domain);

// The directory account of a principal "name@REALM" as "DOMAIN\sAMAccountName": S_OK
// with `account` set when exactly one user of the realm's domain carries the name;
// S_OK with `account` empty when none does or the realm has no domain here;
// kDirectoryNameNotUnique when several do; the catalog's failure otherwise.
HRESULT ghResolvePrincipal(const std::string& principal, std::string& account);

// The directory account a name gives: "DOMAIN\name", "name@REALM" or a bare name
// (searched in every domain of the map). The same answers as ghResolvePrincipal.
HRESULT ghResolveDirectoryUser(const std::string& name, std::string& account);

// Whether the directory account ("DOMAIN\name", as ghResolvePrincipal gives it) is on
// the lists: S_OK, E_KESH_LOGIN_FAILED, or E_FAIL when the directory cannot be asked
// (which a caller takes as a refusal).
HRESULT ghCheckDirectoryAccount(const std::string& account, const AccountLists& lists);

// Whether a name that a request gives ("DOMAIN\name", "name@REALM" or a bare name) is a
// directory account on the lists, for the checks that ask by name alone (the users-exist
// filters of requests 106 and 256, the choice of a request's log-in kind): S_OK when it
// is; S_FALSE when it is not, when it names this computer's domain, when NSS knows its
// account name (such an account keeps the local rules alone, as at log-in), or when no
// entry of the lists names a domain (then the directory is not asked); the catalog's
// failure when the directory cannot be asked. `beforeDirectory` (may be empty) runs once
// before the first directory question, so a caller can let go of a lock first.
HRESULT ghIsDirectoryNameListed(const std::string& name, const AccountLists& lists,
                                const std::function<void()>& beforeDirectory = {});

// The directory groups of a directory user, nested groups included, each once as
// "DOMAIN\group" (the group's account name, else its common name), in the order found
// (the direct groups first). Each group is entered once, so groups that contain one
// another end; at most kMaxDirectoryNesting levels and kMaxDirectoryMembers groups.
// S_OK; HRESULT_FROM_WIN32(ERROR_NONE_MAPPED) when the directory holds no such user
// (or several); the catalog's failure otherwise.
HRESULT ghDirectoryUserGroups(const std::string& user, std::vector<std::string>& groups);

// The domain of a directory group ("DOMAIN\group" or a bare name: its account name or
// common name, searched in that domain, or in every domain of the map) as the catalog's
// map names it: S_OK with `domain` set when exactly one group carries the name; S_OK
// with `domain` empty when none does, several do, the domain is not the map's or no
// catalog is configured; the catalog's failure otherwise.
HRESULT ghDirectoryGroupDomain(const std::string& group, std::string& domain);
