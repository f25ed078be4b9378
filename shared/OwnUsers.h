// Removing one of a vault's own users, for the administrators' vault tool: the client
// protocol has no request that removes a user, so an administrator does it on the
// server's machine.
//
// The users key is the one a log-in of the vault reads: `Vaults\<vault>\VelloranUsers`
// when the vault key's DWORD `UseDefaultUsers` is 0, else the server key's
// `VelloranUsers`, which every vault without users of its own shares. The user's value
// goes first (from then on the name no longer logs in), then the password secret it
// named. The built-in administrator "Admin" is never removed.
#pragma once

#include <string>

#include "platform/Types.h"

// Where the removal took the user from.
enum class OwnUsersKey { Vault, Server };

// Results: S_OK (`from` says which key); E_INVALIDARG (an invalid vault name, an empty
// name or "Admin"); E_ZLC_VAULT_DOESNT_EXIST (no vault key); E_ZLC_CANT_OPEN_REGISTRY
// (the users key is missing); E_KESH_INVALID_USER_NAME (no such user in that key);
// E_ZLC_CANT_WRITE_TO_REGISTRY (the value cannot be deleted). A secret that cannot be
// removed once the value is gone is left behind unnamed; the result is still S_OK.
HRESULT ghRemoveOwnUser(const std::string& vaultName, const std::string& userName, OwnUsersKey& from);

// Whether the vault has its own user lists, complete: the vault key's UseDefaultUsers is
// 0 and its VelloranUsers names the administrator "Admin". Setting up a vault's own
// users (SetupReplicatedUsers) would then copy nothing and only write the users file
// again. False for an invalid vault name or a vault without a key.
bool gbVaultHasOwnUsers(const std::string& vaultName);
