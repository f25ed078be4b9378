// The SQL account of a vault, or the server-wide one: the user name in the registry
// value `SqlUsername` and the password in the secret store under the name held by
// `SqlPWGuid` (a bare lower-case GUID text), both REG_SZ under the vault's key
// (Vaults\<vault>) or under the server key. A vault's own values win; the server's
// serve every vault whose own values are missing or whose secret cannot be read.
//
// Passwords travel only in the output arguments of these functions: they are never
// logged, put into error information or written outside the secret store. Nothing is
// cached: a change is seen by the next read. None of the functions throws.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Types.h"

// Longest SQL password that can be handed out, in UTF-16 units (the client's login
// record holds 127 units and a terminator).
inline constexpr size_t kMaxSqlPasswordChars = 127;

// How one key's account read ended.
enum class SqlAccountRead {
  Found,         // user and password filled
  NoKey,         // the key cannot be opened
  Missing,       // SqlUsername or SqlPWGuid missing, not a text, or too long
  SecretFailed,  // the secret named by SqlPWGuid cannot be read (secretError says why)
};

// Reads `SqlUsername` (at most maxUserChars UTF-16 units, else it counts as missing)
// and `SqlPWGuid` (at most 63 units) of HKEY_LOCAL_MACHINE\keyPath, both REG_SZ or
// REG_EXPAND_SZ taken as stored, and the password stored under the second. The
// outputs are written only with Found.
SqlAccountRead geReadSqlAccount(const std::string& keyPath, size_t maxUserChars, std::string& user,
                                std::string& password, HRESULT& secretError);

// The SQL account handed to a client after its log-in. With a vault name the vault's
// key is read first and the server key once more when that fails; an empty name reads
// the server key alone. Results: S_OK with both outputs filled; E_ZLC_VAULT_DOESNT_EXIST
// when a key to read cannot be opened (a missing vault key does not fall back, and an
// invalid vault name names no vault); E_ZLC_CANT_READ_REGISTRY when the values are
// missing; E_ZLC_BAD_SQL_ACCOUNT when the secret cannot be read or the password is
// longer than kMaxSqlPasswordChars (it cannot be handed out whole). The failure of the
// vault's pass stands unless the server's pass ends in another. On failure the outputs
// are left alone.
HRESULT ghReadSqlCredentials(const std::string& vaultName, std::string& user, std::string& password);

// The server-wide SQL account and the password of the server-wide own user "Admin",
// for the control request that returns them. Results: S_OK;
// E_ZLC_CANT_OPEN_REGISTRY (server key or its VelloranUsers missing);
// E_ZLC_CANT_READ_REGISTRY (SqlUsername, SqlPWGuid or Admin missing);
// E_ZLC_BAD_SQL_ACCOUNT / E_ZLC_BAD_USER_ACCOUNT (the SQL / administrator secret cannot
// be read). Outputs filled before a failure keep their values.
HRESULT ghGetDefaultCredentials(std::string& sqlUser, std::string& sqlPassword, std::string& adminPassword);

// Stores an SQL account for a vault, or the server-wide one with an empty vault name:
// writes `SqlUsername`, keeps an existing non-empty `SqlPWGuid` (its secret is
// replaced) or writes a new one, and stores the password under it. The vault key must
// exist. Results: S_OK; E_ZLC_CANT_OPEN_REGISTRY (server key); E_ZLC_VAULT_DOESNT_EXIST
// (vault key missing, or an invalid vault name); E_ZLC_CANT_WRITE_TO_REGISTRY; the
// secret store's code when the password cannot be stored (values written before stay).
HRESULT ghSetSqlCredentials(const std::string& vaultName, const std::string& user, const std::string& password);

// Sets the password of the server-wide own user "Admin" (the vaults' administrator where
// a vault has none of its own): keeps an existing non-empty secret name under
// `VelloranUsers\Admin` of the server key (its secret is replaced) or writes a new one.
// Results as ghSetSqlCredentials; E_ZLC_CANT_OPEN_REGISTRY when VelloranUsers is missing.
HRESULT ghSetAdminPassword(const std::string& password);
