// Which entries of the machine's secret store something still names, and the clean-up of
// those nothing names any more.
//
// A secret is named by the registry: a user's password (the VelloranUsers keys of the
// server and of each vault), the SQL accounts' SqlPWGuid, the directory's, the global
// catalog's and the shares' PWGuid, the backup password's PWGuid, the setup's kept
// answers, and a vault's type (kept under its VaultID read backwards). Rather than a list
// of those places, which a new setting would have to join, the registry is read whole:
// every text of a secret's form (plat::isSecretName), read forwards and backwards, in any
// key name, value name or value (texts as UTF-16, other data as bytes and as UTF-16), of
// every hive, counts as a name. A secret that anything names is never removed.
//
// Every writer stores a secret before the value that names it (a password in force stays
// until the value points to the new one), so for a moment, and for as long as a dialog
// keeps a staged password (the configuration program), an entry that nothing names yet
// is one under way. The clean-up therefore removes an entry that nothing names only when
// it has not changed for kUnnamedSecretGraceSeconds, and a temporary file of a write only
// when it has not changed for kSecretTemporaryGraceSeconds; the listing is taken before
// the registry is read, so an entry named meanwhile is seen as named.
//
// A write that a kill may cut off where it would leave a secret nothing names says so
// first: a pending record (a value named by the secret's name below the server key's
// kPendingSecretsKeyName, which the clean-up never counts as naming). A user's new
// password is listed before it is stored and the record cleared in the transaction that
// writes the value naming it; a removal lists the secrets it will delete in the
// transaction that deletes the values naming them, and clears the records once they are
// gone. The next start settles what is still listed at once, whatever its age: a listed
// secret nothing names is removed (with any temporary file of its write), the records are
// cleared. This holds because only the server writes a record for a secret it means to
// name (its start runs before it serves); a removal's records (any process's) list
// secrets that go anyway. Unlisted entries keep the age rule.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/Types.h"

// How old an entry nothing names must be before the clean-up removes it, and a
// temporary file of a write (a write takes milliseconds; one a kill cut off stays).
inline constexpr int64_t kUnnamedSecretGraceSeconds = 24 * 60 * 60;
inline constexpr int64_t kSecretTemporaryGraceSeconds = 10 * 60;

// Every secret-store name the registry holds, in lower case (the store's file names),
// with each read backwards too. False when the registry cannot be read whole: then
// nothing may be removed.
bool gbSecretNamesInRegistry(std::set<std::string>& names);

// Every secret-store name that the key HKEY_LOCAL_MACHINE\`path` and everything below it
// hold, read as gbSecretNamesInRegistry reads (each read backwards too): the secrets a
// removal of that key may leave unnamed. Empty when the key is not there or cannot be
// read.
std::vector<std::string> gzSecretNamesBelowKey(const std::string& path);

// What a clean-up removed, by file name, and what it could not.
struct SecretSweepReport {
  std::vector<std::string> removedEntries;
  std::vector<std::string> removedTemporaries;
  // Of the pending records the start settled: the listed secrets it removed (entries and
  // temporary files, by file name), and how many listed secrets something names (kept).
  std::vector<std::string> settledPending;
  size_t pendingKept = 0;
  std::vector<std::string> failures;  // one sentence each
};

// Writes a pending record for each of `names` (secret names; others are skipped), with
// `purpose` as its text, or clears them. Each is a registry write of the calling thread:
// inside an open plat::RegistryTransaction it joins it. A Win32 code.
LONG glMarkSecretsPending(const std::vector<std::string>& names, const std::string& purpose);
LONG glClearSecretsPending(const std::vector<std::string>& names);
// The secret names the pending records list (lower case).
std::set<std::string> gsPendingSecrets();

// The clean-up at the server's start: the pending records are settled (above), then
// every entry that nothing names and that has not changed for the grace time, and every
// temporary file older than its grace time, is removed. `now` is the time of the
// clean-up (seconds since 1970).
SecretSweepReport gsSweepUnnamedSecrets(int64_t now);

// For a caller that has just deleted the values that named `names` (the removal of a
// vault's own users): each that the registry no longer names is removed at once, whatever
// its age (a secret a value named is no write under way). Returns what was removed.
SecretSweepReport gsRemoveSecretsNoLongerNamed(const std::vector<std::string>& names);
