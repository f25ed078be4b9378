// Full access for the account the service runs as on a folder tree (an archive root
// folder and everything below it), so the service can keep vault files there whoever
// made the folders. Qt-free.
#pragma once

#include <string>

#include "platform/Types.h"

// The account the service runs as: the owner of the state root (the installed service
// runs as the account that owns /var/lib/corvane, scripts/run.sh as the one that runs
// it). Empty when the state root cannot be read or its owner has no name.
std::string gzServiceAccountName();

// Gives `account` full access (read, write, enter) to `folder` and everything below it,
// in the access ACL of every item and the default ACL of every folder, so what is made
// there later inherits it; every other account keeps the access it had (Folgard's
// ModifyAces, merge mode, over the whole tree). The superuser passes every permission
// check, so for it nothing is changed. Returns 0 or ModifyAces' Win32 error code.
DWORD guiGrantFullAccess(const std::string& folder, const std::string& account);
