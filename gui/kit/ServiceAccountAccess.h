// Full access for the account the service runs as on a folder tree (an archive root
// folder and everything below it), so the service can keep vault files there whoever
// made the folders. Qt-free.
#pragma once

#include <string>

#include "platform/Types.h"

// The account the service runs as: the owner of the state root (the installed service
// runs as the account that owns /var/lib/corvane, scripts/run.sh as the one that runs
// it). A state root not made yet is made by this process (its first registry write),
// so its service account is this process's account. Empty when that account has no
// name in the account database: it owns what it makes and is given nothing more (its
// callers ask no question of access for it and grant it nothing).
std::string gzServiceAccountName();
// Whether the account named `account` owns `folder` with full access for its owner:
// what the service makes there is its own, so nothing needs to be added.
bool gbOwnsWithFullAccess(const std::string& folder, const std::string& account);

// The texts of an archive root folder that New Root Folder and the setup wizard's root
// folder page both show, kept once:
// the question when `account` lacks full access to `folder`;
std::string gzNoFullAccessQuestion(const std::string& account, const std::string& folder);
// a folder that could not be made, with the system's reason for `hr`;
std::string gzFolderNotCreatedText(const std::string& folder, HRESULT hr);
// the system's reason for a failure's code, e.g. "Access is denied." (the code in hex
// when the system has no text for it).
std::string gzSystemReason(HRESULT hr);

// Gives `account` full access (read, write, enter) to `folder` and everything below it,
// in the access ACL of every item and the default ACL of every folder, so what is made
// there later inherits it; every other account keeps the access it had (Folgard's
// ModifyAces, merge mode, over the whole tree). The superuser passes every permission
// check, so for it nothing is changed. Returns 0 or ModifyAces' Win32 error code.
DWORD guiGrantFullAccess(const std::string& folder, const std::string& account);
