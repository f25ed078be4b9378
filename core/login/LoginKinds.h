// Which log-in kind serves a user request of a vault: the own users
// (LoginConnectionVelloran), the system accounts (LoginConnectionWin), the directory
// users (LoginConnectionLDAP), or the base object when the vault's connect type sets
// none (its operations answer E_NOTIMPL). The request layer asks here and talks to the
// kind through LoginConnection's virtual operations only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "login/LoginConnection.h"

// Where the vault allows both own users and system accounts (connect type bits 0x04
// and 0x08): WindowsFirst takes the system accounts, OwnFirst the own users, and
// AllowedWindows the system accounts only for a user on the vault's account lists.
enum class LoginKindRule { WindowsFirst, OwnFirst, AllowedWindows };

// The connect type of a vault as the server reads it at each request: the vault key's
// ConnectType, else the server key's DefaultConnectType (settings::kConnectType,
// settings::kDefaultConnectType). 0, or E_ZLC_CANT_OPEN_REGISTRY (no server key),
// E_ZLC_VAULT_DOESNT_EXIST (an invalid name or no vault key), E_ZLC_CANT_READ_REGISTRY
// (neither value readable; `connectType` unchanged). Logs nothing: the caller does.
// Every log-in asks: an answer is kept while the registry's version
// (plat::registryVersion) stays, so a change by any process counts from the next call.
HRESULT ghReadConnectType(const std::string& vault, int32_t& connectType);

// The kind that serves a request, by the vault's connect type and the rule. The rule
// AllowedWindows may ask the directory whether `user` is an allowed directory account;
// `beforeDirectory` (may be empty) runs first, so the caller can let go of its lock.
std::unique_ptr<LoginConnection> gpoChooseLoginKind(int32_t connectType, LoginKindRule rule, const std::string& vault,
                                                    const std::string& user,
                                                    const std::function<void()>& beforeDirectory = {});
// The kind of a record's user type (kUserTypeOwn, kUserTypeWindows, kUserTypeLdap);
// null for any other value.
std::unique_ptr<LoginConnection> loginKindOfUserType(int32_t userType);
// The own-users kind, which serves "admin" whatever the vault's connect type.
std::unique_ptr<LoginConnection> ownUsersKind();
// True for the name "admin" in any letter case.
bool isAdminName(const std::string& name);
// Whether the record's user name and password log in to the vault, through the kind
// that a log-in of that name uses (the requests that show accounts' data to their
// caller ask for it), in two steps so that a caller may pause for the waits between
// them. callerLoginKind: that kind with the record copied, or null when the record
// cannot log in (no name, or no user store serves it). callerPasswordPasses: its check,
// true when the password passed; with mvPauseForTurns on, a turn that lies ahead throws
// LoginConnection::TurnAhead (the same call once the wait is over runs the check). The
// check counts as a log-in attempt for the delay after failures, which the caller then
// takes (mvThrottleLogin, or mdwTakeLoginDelay for a paused wait) outside the request
// lock.
std::unique_ptr<LoginConnection> callerLoginKind(const LoginConnection& base, int32_t connectType,
                                                 const std::string& vault);
bool callerPasswordPasses(LoginConnection& kind);
// The user type of a record's name text for the vault: kUserTypeOwn, kUserTypeWindows,
// kUserTypeLdap or kUserTypeNone. "admin" and own users count when the users file has
// them; system accounts when the vault's lists allow them (with own users too, every
// other name is an own user); directory users when every line of the text names one.
// `beforeDirectory` runs before the directory is asked (the caller lets go of its lock).
int32_t userTypeOf(const LoginConnection& base, int32_t connectType, const std::string& vault, const std::string& text,
                   const std::function<void()>& beforeDirectory);
